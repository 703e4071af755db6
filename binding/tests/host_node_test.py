"""The whole node through the host program: a regtest node connected to a bridge persona
syncs the bridge's chain, answers JSON-RPC with its cookie and Electrum, sees the bridge's
payments to a descriptor of its configuration file through both servers, and leaves its
address-book files behind when it stops on SIGTERM.

Usage: host_node_test.py HOST_PROGRAM BRIDGE_PROGRAM"""

import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HOST = BRIDGE = None
DESCRIPTOR = ("wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6"
              "qx39T9nMdj/0/*)")
BLOCKS = 120
# An upper bound for the sync of a small chain on a loaded machine, not an expected time.
SYNC_LIMIT = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rpc(port, cookie, method, params):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    auth = "Basic " + base64.b64encode(cookie).decode()
    conn.request("POST", "/", body, {"Authorization": auth, "Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, json.loads(data) if data else None


def electrum(port, method, params):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall((json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}) + "\n").encode())
        line = b""
        while not line.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            line += chunk
    return json.loads(line)


class HostNode(unittest.TestCase):
    def test_syncs_serves_and_stops(self):
        bridge = subprocess.Popen([BRIDGE, "--blocks", str(BLOCKS), "--pay", DESCRIPTOR + ":3", "--persona", "plain:v1"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(bridge.stdout.close)
        self.addCleanup(bridge.wait)
        self.addCleanup(bridge.send_signal, signal.SIGINT)
        paid, peer = [], None
        for line in bridge.stdout:
            words = line.split()
            if words[0] == "paid":
                paid.append({"index": int(words[1]), "script": words[2], "value": int(words[3]), "outpoint": words[4]})
            elif words[0] == "persona":
                peer = f"127.0.0.1:{words[3]}"
            elif words[0] == "ready":
                break
        self.assertTrue(paid and peer)

        datadir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, datadir)
        with open(os.path.join(datadir, "config.toml"), "w") as f:
            f.write(f'[wallet]\ndescriptors = ["{DESCRIPTOR}"]\n')
        rpc_port, electrum_port = free_port(), free_port()
        host = subprocess.Popen([HOST, "--network", "regtest", "--datadir", datadir, "--connect", peer,
                                 "--rpc-address", f"127.0.0.1:{rpc_port}", "--electrum-address",
                                 f"127.0.0.1:{electrum_port}"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(host.stdout.close)
        self.addCleanup(lambda: host.poll() is None and host.kill())
        self.assertEqual(host.stdout.readline().split()[1:3], ["data", "directory"])
        self.assertEqual(host.stdout.readline().strip(), f"tarvenixd: JSON-RPC on 127.0.0.1:{rpc_port}")
        self.assertEqual(host.stdout.readline().strip(), f"tarvenixd: Electrum on 127.0.0.1:{electrum_port}")

        with open(os.path.join(datadir, ".cookie"), "rb") as f:
            cookie = f.read()
        deadline = time.monotonic() + SYNC_LIMIT
        info = None
        while time.monotonic() < deadline:
            status, reply = rpc(rpc_port, cookie, "getblockchaininfo", [])
            self.assertEqual(status, 200)
            info = reply["result"]
            if info["blocks"] == BLOCKS:
                break
            time.sleep(0.2)
        self.assertEqual((info["headers"], info["blocks"]), (BLOCKS, BLOCKS))
        self.assertEqual(rpc(rpc_port, b"__cookie__:wrong", "getblockchaininfo", [])[0], 401)

        version = electrum(electrum_port, "server.version", ["test", "1.4"])
        self.assertIn("result", version)
        first = [p for p in paid if p["index"] == 0]
        scripthash = hashlib.sha256(bytes.fromhex(first[0]["script"])).digest()[::-1].hex()
        balance = electrum(electrum_port, "blockchain.scripthash.get_balance", [scripthash])["result"]
        self.assertEqual(balance["confirmed"], sum(p["value"] for p in first))
        txid, vout = first[0]["outpoint"].split(":")
        status, reply = rpc(rpc_port, cookie, "gettxout", [txid, int(vout)])
        self.assertEqual(status, 200)
        self.assertIsNotNone(reply["result"], reply)

        host.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(timeout=60), 0)
        for name in ("peers.json", "anchors.json"):
            self.assertTrue(os.path.exists(os.path.join(datadir, name)), name)


if __name__ == "__main__":
    HOST, BRIDGE = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
