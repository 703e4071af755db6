"""The whole node through the host program: a regtest node connected to two bridge personas
(one plain, one BIP324) syncs the bridge's chain, answers JSON-RPC with its cookie and
Electrum, and sees the bridge's payments to a descriptor of its configuration file through
both servers. After the JSON-RPC "stop" the node leaves its address-book files behind and its
calls fail while both servers still answer; SIGTERM then ends the host, which frees the node.

Every wait is for an event (a line, a file, a reply) with an upper bound that only a failure
reaches.

Usage: host_node_test.py HOST_PROGRAM BRIDGE_PROGRAM"""

import base64
import hashlib
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from loopback import free_port, is_listening

HOST = BRIDGE = None
DESCRIPTOR = ("wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6"
              "qx39T9nMdj/0/*)")
BLOCKS = 120
# An upper bound for the node's work on a loaded machine, not an expected time.
LIMIT = 300




class Lines:
    """The lines of a child's output as they come, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self):
        line = self.lines.get(timeout=LIMIT)
        if line is None:
            raise AssertionError("the program ended its output")
        return line

    def until(self, wanted):
        """The first line for which `wanted` holds."""
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            line = self.next()
            if wanted(line):
                return line
        raise AssertionError("no such line in time")


def eventually(done):
    """Polls `done` until it gives a true value, which it returns."""
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("not in time")


def rpc(port, cookie, method, params=()):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)})
    auth = "Basic " + base64.b64encode(cookie).decode()
    conn.request("POST", "/", body, {"Authorization": auth, "Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, json.loads(data) if data else None


def electrum(port, method, params):
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as s:
        s.sendall((json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n").encode())
        line = b""
        while not line.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            line += chunk
    return json.loads(line)


def scripthash(script_hex):
    return hashlib.sha256(bytes.fromhex(script_hex)).digest()[::-1].hex()


class HostNode(unittest.TestCase):
    def start_bridge(self):
        bridge = subprocess.Popen([BRIDGE, "--blocks", str(BLOCKS), "--pay", DESCRIPTOR + ":3",
                                   "--persona", "plain:v1", "--persona", "crypt:v2"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.send_signal, signal.SIGINT)
        lines = Lines(bridge.stdout)
        paid, peers = [], []
        for line in iter(lines.next, "ready"):
            words = line.split()
            if words[0] == "paid":
                txid, vout = words[4].split(":")
                paid.append({"index": int(words[1]), "script": words[2], "value": int(words[3]), "txid": txid,
                             "vout": int(vout), "height": int(words[5])})
            elif words[0] == "persona":
                peers.append(f"127.0.0.1:{words[3]}")
        self.assertTrue(paid)
        self.assertEqual(len(peers), 2)
        return paid, peers

    def test_syncs_serves_and_stops(self):
        paid, peers = self.start_bridge()
        datadir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, datadir)
        with open(os.path.join(datadir, "config.toml"), "w") as f:
            f.write(f'[wallet]\ndescriptors = ["{DESCRIPTOR}"]\n')
        rpc_port, electrum_port = free_port(), free_port()
        connect = [arg for peer in peers for arg in ("--connect", peer)]
        host = subprocess.Popen([HOST, "--network", "regtest", "--datadir", datadir, *connect,
                                 "--rpc-address", f"127.0.0.1:{rpc_port}", "--electrum-address",
                                 f"127.0.0.1:{electrum_port}"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(host.stdout.close)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        out = Lines(host.stdout)
        self.assertEqual(out.next(), f"tarvenixd: data directory {datadir}")
        self.assertEqual(out.next(), f"tarvenixd: JSON-RPC on 127.0.0.1:{rpc_port}")
        self.assertEqual(out.next(), f"tarvenixd: Electrum on 127.0.0.1:{electrum_port}")
        # The host's own progress line, asked of its JSON-RPC server with the cookie.
        out.until(lambda line: line.startswith(f"headers {BLOCKS}  validated {BLOCKS}  "))

        with open(os.path.join(datadir, ".cookie"), "rb") as f:
            cookie = f.read()
        status, reply = rpc(rpc_port, cookie, "getblockchaininfo")
        self.assertEqual(status, 200)
        self.assertEqual((reply["result"]["headers"], reply["result"]["blocks"]), (BLOCKS, BLOCKS))
        self.assertEqual(rpc(rpc_port, b"__cookie__:wrong", "getblockchaininfo")[0], 401)
        self.assertEqual(rpc(rpc_port, cookie, "getconnectioncount")[1]["result"], 2)
        self.assertIn("result", electrum(electrum_port, "server.version", ["test", "1.4"]))

        # Every payment through both servers, once the wallet has taken the last block.
        for index in sorted({p["index"] for p in paid}):
            mine = [p for p in paid if p["index"] == index]
            hash_ = scripthash(mine[0]["script"])
            total = sum(p["value"] for p in mine)
            eventually(lambda: electrum(electrum_port, "blockchain.scripthash.get_balance",
                                        [hash_])["result"]["confirmed"] == total)
            history = electrum(electrum_port, "blockchain.scripthash.get_history", [hash_])["result"]
            self.assertEqual(sorted((h["tx_hash"], h["height"]) for h in history),
                             sorted({(p["txid"], p["height"]) for p in mine}))
            for p in mine:
                status, reply = rpc(rpc_port, cookie, "gettxout", [p["txid"], p["vout"]])
                self.assertEqual(status, 200)
                self.assertEqual(reply["result"]["confirmations"], BLOCKS - p["height"] + 1, reply)

        # The node stops; its files appear, its calls fail, the servers go on.
        self.assertEqual(rpc(rpc_port, cookie, "stop")[1]["result"], "Tarvenix stopping")
        for name in ("peers.json", "anchors.json"):
            eventually(lambda: os.path.exists(os.path.join(datadir, name)))
        status, reply = eventually(lambda: (lambda r: r if r[0] == 503 else None)(
            rpc(rpc_port, cookie, "getconnectioncount")))
        self.assertEqual(reply["error"]["message"], "Node error")
        self.assertEqual(rpc(rpc_port, cookie, "getblockchaininfo")[1]["result"]["blocks"], BLOCKS)
        self.assertIn("result", electrum(electrum_port, "server.version", ["test", "1.4"]))
        self.assertTrue(is_listening(rpc_port) and is_listening(electrum_port))

        host.send_signal(signal.SIGTERM)
        out.until(lambda line: line.endswith("tarvenixd: stopped"))
        self.assertEqual(host.wait(timeout=LIMIT), 0)
        self.assertFalse(is_listening(rpc_port) or is_listening(electrum_port))


if __name__ == "__main__":
    HOST, BRIDGE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
