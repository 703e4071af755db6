"""The shared library's dynamic symbol table holds exactly the interface: the exported
functions and the description records, nothing of the node inside.

Usage: exports_test.py LIBRARY"""

import subprocess
import sys

EXPECTED = {
    "tarvenixd_ffi_fn_constructor_tarvenixd_new",
    "tarvenixd_ffi_fn_constructor_tarvenixd_from_config",
    "tarvenixd_ffi_fn_method_tarvenixd_start",
    "tarvenixd_ffi_fn_method_tarvenixd_stop",
    "tarvenixd_ffi_fn_clone_tarvenixd",
    "tarvenixd_ffi_fn_free_tarvenixd",
    "tarvenixd_ffi_checksum_constructor_tarvenixd_from_config",
    "tarvenixd_ffi_checksum_constructor_tarvenixd_new",
    "tarvenixd_ffi_checksum_method_tarvenixd_start",
    "tarvenixd_ffi_checksum_method_tarvenixd_stop",
    "ffi_tarvenixd_ffi_contract_version",
    "ffi_tarvenixd_ffi_buffer_alloc",
    "ffi_tarvenixd_ffi_buffer_from_bytes",
    "ffi_tarvenixd_ffi_buffer_free",
    "ffi_tarvenixd_ffi_buffer_reserve",
    "META_NAMESPACE_TARVENIX",
    "META_TARVENIXD_FFI_INTERFACE_TARVENIXD",
    "META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_NEW",
    "META_TARVENIXD_FFI_CONSTRUCTOR_TARVENIXD_FROM_CONFIG",
    "META_TARVENIXD_FFI_METHOD_TARVENIXD_START",
    "META_TARVENIXD_FFI_METHOD_TARVENIXD_STOP",
    "META_TARVENIXD_FFI_RECORD_CONFIG",
    "META_TARVENIXD_FFI_RECORD_ASSUMEUTREEXOVALUE",
    "META_TARVENIXD_FFI_ENUM_NETWORK",
    "META_TARVENIXD_FFI_ENUM_ASSUMEVALIDARG",
    "META_TARVENIXD_FFI_ERROR_TARVENIXFFIERROR",
}

listing = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], check=True, capture_output=True, text=True)
found = {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()}
if found != EXPECTED:
    print("missing:", sorted(EXPECTED - found))
    print("unexpected:", sorted(found - EXPECTED))
    sys.exit(1)
print(len(found), "symbols, as expected")
