#!/usr/bin/env python3
"""A wallet-like Electrum protocol 1.4 session against a server on 127.0.0.1.

Usage: electrum_session.py PORT EXPECTATIONS_JSON

Checks every answer against the expectations file and against what a wallet verifies
itself (header links, statuses, merkle branches, txids). Exits 0 when all hold, 1 with a
message on the first mismatch.
"""
import hashlib
import json
import socket
import sys


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def display(h):
    return h[::-1].hex()


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.next_id = 0
        self.notifications = []

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, *params):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": list(params)}
        self.sock.sendall(json.dumps(request).encode() + b"\n")
        while True:
            reply = self.line()
            if "method" in reply:
                self.notifications.append(reply)
                continue
            check(reply.get("id") == self.next_id, "reply id", reply)
            check("error" not in reply, method + " failed", reply)
            return reply["result"]


def check(condition, what, detail=""):
    if not condition:
        raise AssertionError("%s: %s" % (what, detail))


def status(history):
    if not history:
        return None
    text = "".join("%s:%d:" % (txid, height) for txid, height in history)
    return hashlib.sha256(text.encode()).hexdigest()


def read_varint(data, pos):
    first = data[pos]
    if first < 0xFD:
        return first, pos + 1
    size = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
    return int.from_bytes(data[pos + 1 : pos + 1 + size], "little"), pos + 1 + size


def txid_of(raw):
    """The txid of a transaction in its consensus encoding, witness data left out."""
    if raw[4] != 0 or raw[5] == 0:
        return display(sha256d(raw))
    pos = 6
    start = pos
    count, pos = read_varint(raw, pos)
    inputs = count
    for _ in range(count):
        pos += 36
        length, pos = read_varint(raw, pos)
        pos += length + 4
    count, pos = read_varint(raw, pos)
    for _ in range(count):
        pos += 8
        length, pos = read_varint(raw, pos)
        pos += length
    end = pos
    for _ in range(inputs):
        items, pos = read_varint(raw, pos)
        for _ in range(items):
            length, pos = read_varint(raw, pos)
            pos += length
    stripped = raw[:4] + raw[start:end] + raw[pos : pos + 4]
    return display(sha256d(stripped))


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        want = json.load(f)
    s = Session(port)

    check(s.call("server.version", "electrum-test 1.0", "1.4") == ["Tarvenix 0.6.0", "1.4"], "version")
    tip = s.call("blockchain.headers.subscribe")
    check(tip["height"] == want["tip_height"], "tip height", tip)

    # Headers in chunks, each linked to the one before by its hash.
    headers = []
    while len(headers) <= tip["height"]:
        chunk = s.call("blockchain.block.headers", len(headers), 2016)
        check(chunk["max"] == 2016 and chunk["count"] > 0, "chunk", chunk)
        raw = bytes.fromhex(chunk["hex"])
        check(len(raw) == 80 * chunk["count"], "chunk length", chunk["count"])
        headers += [raw[i : i + 80] for i in range(0, len(raw), 80)]
    check(len(headers) == tip["height"] + 1, "header count", len(headers))
    for prev, header in zip(headers, headers[1:]):
        check(header[4:36] == sha256d(prev), "header link")
    check(headers[-1].hex() == tip["hex"], "tip header")

    # Subscribe to every script and check its history and balance.
    for entry in want["scripts"]:
        sh = entry["script_hash"]
        history = [(item["tx_hash"], item["height"]) for item in s.call("blockchain.scripthash.get_history", sh)]
        check(history == [tuple(h) for h in entry["history"]], "history of " + sh, history)
        check(s.call("blockchain.scripthash.subscribe", sh) == status(history), "status of " + sh)
        balance = s.call("blockchain.scripthash.get_balance", sh)
        check(balance == {"confirmed": entry["balance"], "unconfirmed": 0}, "balance of " + sh, balance)

        # Every confirmed transaction: its txid and its branch up to the header's root.
        for txid, height in history:
            raw = bytes.fromhex(s.call("blockchain.transaction.get", txid))
            check(txid_of(raw) == txid, "transaction " + txid)
            proof = s.call("blockchain.transaction.get_merkle", txid, height)
            check(proof["block_height"] == height, "proof height", proof)
            node = bytes.fromhex(txid)[::-1]
            index = proof["pos"]
            for sibling in proof["merkle"]:
                sibling = bytes.fromhex(sibling)[::-1]
                node = sha256d(sibling + node) if index & 1 else sha256d(node + sibling)
                index >>= 1
            check(node == headers[height][36:68], "merkle root of " + txid)

    # Broadcast a payment to the first script: its txid back, then the new status.
    txid = s.call("blockchain.transaction.broadcast", want["broadcast_hex"])
    check(txid == txid_of(bytes.fromhex(want["broadcast_hex"])), "broadcast txid", txid)
    first = want["scripts"][0]
    s.call("server.ping")
    history = [tuple(h) for h in first["history"]] + [(txid, 0)]
    notes = [n for n in s.notifications if n["method"] == "blockchain.scripthash.subscribe"]
    check(notes and notes[-1]["params"] == [first["script_hash"], status(history)], "broadcast notification", notes)
    print("session ok: %d scripts, %d headers" % (len(want["scripts"]), len(headers)))


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("session failed:", e)
        sys.exit(1)
