"""The exported interface driven from Python through ctypes, as a generated host binding
drives it: the contract constants against records built from the interface description, the
record constructor's failures, a start failure's error record, and a regtest node started,
stopped and freed twice on the same data directory.

Usage: ctypes_test.py LIBRARY"""

import ctypes
import os
import stat
import struct
import sys
import tempfile
import unittest

from loopback import free_port, is_listening

LIBRARY = None


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class HostBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


def load(path):
    lib = ctypes.CDLL(path)
    status = ctypes.POINTER(CallStatus)
    handle = ctypes.c_void_p
    for name, args, result in [
        ("tarvenixd_ffi_fn_constructor_tarvenixd_new", [status], handle),
        ("tarvenixd_ffi_fn_constructor_tarvenixd_from_config", [ByteBuffer, status], handle),
        ("tarvenixd_ffi_fn_method_tarvenixd_start", [handle, status], None),
        ("tarvenixd_ffi_fn_method_tarvenixd_stop", [handle, status], None),
        ("tarvenixd_ffi_fn_clone_tarvenixd", [handle, status], handle),
        ("tarvenixd_ffi_fn_free_tarvenixd", [handle, status], None),
        ("tarvenixd_ffi_checksum_constructor_tarvenixd_new", [], ctypes.c_uint16),
        ("tarvenixd_ffi_checksum_constructor_tarvenixd_from_config", [], ctypes.c_uint16),
        ("tarvenixd_ffi_checksum_method_tarvenixd_start", [], ctypes.c_uint16),
        ("tarvenixd_ffi_checksum_method_tarvenixd_stop", [], ctypes.c_uint16),
        ("ffi_tarvenixd_ffi_contract_version", [], ctypes.c_uint32),
        ("ffi_tarvenixd_ffi_buffer_from_bytes", [HostBytes, status], ByteBuffer),
        ("ffi_tarvenixd_ffi_buffer_free", [ByteBuffer, status], None),
    ]:
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = result
    return lib


# --- records in the byte form ------------------------------------------------------------

def i32(v):
    return struct.pack(">i", v)


def string(s):
    b = s.encode()
    return i32(len(b)) + b


def opt(value, write):
    return b"\x00" if value is None else b"\x01" + write(value)


def config_record(datadir, network=4, connect=(), rpc=None, electrum=None):
    """Network member numbers: 1 Bitcoin, 2 Signet, 3 Testnet, 4 Regtest, 5 Testnet4."""
    out = string(datadir) + i32(network) + b"\x01"  # disable_dns_seeds
    out += i32(2)  # assume_valid: Hardcoded
    out += b"\x00" * 4  # wallet_xpub, wallet_descriptor, config_file, proxy
    out += b"\x00" + b"\x00" + b"\x00"  # cfilters, filters_start_height, zmq_address
    out += i32(len(connect)) + b"".join(string(c) for c in connect)
    out += opt(rpc, string)
    out += b"\x00" * 4  # log_to_stdout, log_to_file, assume_utreexo, debug
    out += string("")  # user_agent
    out += b"\x00"  # assumeutreexo_value
    out += opt(electrum, string)
    out += b"\x00" * 7  # enable_electrum_tls, electrum_address_tls, tls_key_path, tls_cert_path,
    # generate_cert, allow_v1_fallback, backfill
    return out


def fold(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return (h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48)) & 0xFFFF


def name(s):
    return bytes([len(s)]) + s.encode()


def doc(s):
    b = s.encode()
    return struct.pack("<H", len(b)) + b


MODULE = name("tarvenixd_ffi")
OBJECT = bytes([16]) + MODULE + name("Tarvenixd")
START_RESULT = bytes([23, 255, 14]) + MODULE + name("TarvenixFfiError")
CONFIG = bytes([13]) + MODULE + name("Config")


def function_record(kind, fn, args, result, text):
    """Kind (7 constructor, 1 method), module, object, name, not async, the arguments (name,
    type, no default), the result type and the doc text."""
    out = bytes([kind]) + MODULE + name("Tarvenixd") + name(fn) + b"\x00" + bytes([len(args)])
    out += b"".join(name(n) + t + b"\x00" for n, t in args)
    return out + result + doc(text)


FUNCTIONS = {
    "constructor_tarvenixd_new": function_record(
        7, "new", [], OBJECT,
        "Create a new Tarvenix node with default configuration.\n\n"
        "Uses Bitcoin mainnet and the `$HOME/.tarvenix` data directory.\n"
        "Falls back to the system temp directory if `$HOME` is not set."),
    "constructor_tarvenixd_from_config": function_record(
        7, "from_config", [("config", CONFIG)], OBJECT, "Create a new Tarvenix node with the given configuration."),
    "method_tarvenixd_start": function_record(
        1, "start", [], START_RESULT,
        "Start the node.\n\nBegins syncing the blockchain, serving the Electrum and JSON-RPC\n"
        "interfaces, and watching configured wallets. Returns an error if\n"
        "the data directory is not writable or initialization fails."),
    "method_tarvenixd_stop": function_record(
        1, "stop", [], bytes([255]),
        "Gracefully stop the node.\n\nWaits for all pending operations to finish and flushes data to disk.\n"
        "Always call this before exiting to avoid data corruption."),
}


# --- tests -------------------------------------------------------------------------------



class Interface(unittest.TestCase):
    def setUp(self):
        self.lib = LIBRARY

    def buffer(self, data):
        array = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
        host = HostBytes(len(data), ctypes.cast(array, ctypes.POINTER(ctypes.c_uint8)) if data else None)
        return self.lib.ffi_tarvenixd_ffi_buffer_from_bytes(host, ctypes.byref(CallStatus()))

    def error_bytes(self, status):
        data = ctypes.string_at(status.error_buf.data, status.error_buf.len)
        self.lib.ffi_tarvenixd_ffi_buffer_free(status.error_buf, ctypes.byref(CallStatus()))
        return data

    def from_config(self, record):
        status = CallStatus()
        node = self.lib.tarvenixd_ffi_fn_constructor_tarvenixd_from_config(self.buffer(record), ctypes.byref(status))
        return node, status

    def test_contract(self):
        self.assertEqual(self.lib.ffi_tarvenixd_ffi_contract_version(), 30)
        pinned = {"constructor_tarvenixd_new": 0x1577, "constructor_tarvenixd_from_config": 0xF049,
                  "method_tarvenixd_start": 0xE41F, "method_tarvenixd_stop": 0xECCE}
        for fn, value in pinned.items():
            self.assertEqual(getattr(self.lib, "tarvenixd_ffi_checksum_" + fn)(), value, fn)

    def test_checksums_fold_the_exported_records(self):
        for fn, built in FUNCTIONS.items():
            checksum = getattr(self.lib, "tarvenixd_ffi_checksum_" + fn)()
            self.assertEqual(fold(built), checksum, fn)
            exported = ctypes.c_uint8.in_dll(self.lib, "META_TARVENIXD_FFI_" + fn.upper())
            self.assertEqual(ctypes.string_at(ctypes.addressof(exported), len(built)), built, fn)

    def test_unreadable_records(self):
        node, status = self.from_config(config_record("/x") + b"\x00")
        self.assertIsNone(node)
        self.assertEqual(status.code, 2)
        self.assertEqual(self.error_bytes(status),
                         b"Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)")
        node, status = self.from_config(config_record("/x", network=6))
        self.assertIsNone(node)
        self.assertEqual(self.error_bytes(status), b"Failed to convert arg 'config':\nInvalid Network enum value: 6")

    def test_start_without_data_directory(self):
        with tempfile.TemporaryDirectory() as scratch:
            home = os.path.join(scratch, "missing")
            os.environ["HOME"] = home
            status = CallStatus()
            node = self.lib.tarvenixd_ffi_fn_constructor_tarvenixd_new(ctypes.byref(status))
            self.assertIsNotNone(node)
            self.lib.tarvenixd_ffi_fn_method_tarvenixd_start(
                self.lib.tarvenixd_ffi_fn_clone_tarvenixd(node, ctypes.byref(status)), ctypes.byref(status))
            self.assertEqual(status.code, 1)
            details = f"Data directory at path={home}/.tarvenix doesn't exist or is not writable".encode()
            self.assertEqual(self.error_bytes(status), i32(1) + i32(len(details)) + details)
            self.lib.tarvenixd_ffi_fn_free_tarvenixd(node, ctypes.byref(CallStatus()))

    def test_regtest_node_started_twice_on_one_directory(self):
        with tempfile.TemporaryDirectory() as datadir:
            rpc, electrum = free_port(), free_port()
            cookies = []
            for _ in range(2):
                node, status = self.from_config(
                    config_record(datadir, rpc=f"127.0.0.1:{rpc}", electrum=f"127.0.0.1:{electrum}"))
                self.assertIsNotNone(node)
                self.lib.tarvenixd_ffi_fn_method_tarvenixd_start(
                    self.lib.tarvenixd_ffi_fn_clone_tarvenixd(node, ctypes.byref(status)), ctypes.byref(status))
                self.assertEqual(status.code, 0)
                cookie = os.path.join(datadir, ".cookie")
                self.assertEqual(stat.S_IMODE(os.stat(cookie).st_mode), 0o600)
                with open(cookie, "rb") as f:
                    cookies.append(f.read())
                self.assertEqual(len(cookies[-1]), 75)
                self.assertTrue(is_listening(rpc) and is_listening(electrum))
                self.lib.tarvenixd_ffi_fn_method_tarvenixd_stop(
                    self.lib.tarvenixd_ffi_fn_clone_tarvenixd(node, ctypes.byref(status)), ctypes.byref(status))
                # The servers outlive the stop, until the last free.
                self.assertTrue(is_listening(rpc))
                self.lib.tarvenixd_ffi_fn_free_tarvenixd(node, ctypes.byref(status))
                self.assertFalse(is_listening(rpc) or is_listening(electrum))
            self.assertNotEqual(cookies[0], cookies[1])


if __name__ == "__main__":
    LIBRARY = load(sys.argv.pop(1))
    unittest.main()
