#!/usr/bin/env python3
"""The Linux end of gpg-bridge.exe (see gpg_bridge.cpp): listens on a
loopback port, and for each connection runs the real gpg with the arguments
and GNUPGHOME it was sent, feeding it the standard input that arrives and
sending back its standard output, standard error and exit status.

Usage: gpg_bridge_host.py GPG PORT_FILE [HOLD]
Writes the port it listens on to PORT_FILE and serves until killed.

HOLD names a file for the interrupt tests. While it exists, a call whose
arguments include the text it holds is held instead of run, so that the
mervanto.exe behind it stays in the middle of its work: the host writes
HOLD.held, waits for the bridge to go away (its connection closes when it is
stopped), then writes HOLD.released and runs nothing."""
import os
import socket
import struct
import subprocess
import sys
import threading


def recv_all(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def read_frame(conn):
    head = recv_all(conn, 5)
    (n,) = struct.unpack(">I", head[1:])
    return head[:1], recv_all(conn, n)


def held(conn, args, hold):
    """Whether the call was held (see the usage above)."""
    try:
        with open(hold) as f:
            wanted = f.read().strip()
    except OSError:
        return False
    if wanted not in args:
        return False
    os.remove(hold)
    with open(hold + ".held", "w"):
        pass
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    with open(hold + ".released", "w"):
        pass
    conn.close()
    return True


def serve(conn, gpg, hold):
    send_lock = threading.Lock()

    def send(kind, data):
        with send_lock:
            conn.sendall(kind + struct.pack(">I", len(data)) + data)

    args, env = [], dict(os.environ)
    while True:
        kind, data = read_frame(conn)
        if kind == b"A":
            args.append(os.fsdecode(data))
        elif kind == b"H":
            env["GNUPGHOME"] = os.fsdecode(data)
        elif kind == b"G":
            break
    if hold and held(conn, args, hold):
        return
    proc = subprocess.Popen([gpg] + args, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def pump(stream, kind):
        for piece in iter(lambda: stream.read1(65536), b""):
            send(kind, piece)

    def feed():
        try:
            while True:
                kind, data = read_frame(conn)
                if kind == b"I":
                    proc.stdin.write(data)
                    proc.stdin.flush()
                elif kind == b"E":
                    break
        except (EOFError, OSError):
            pass
        try:
            proc.stdin.close()
        except OSError:
            pass

    readers = [threading.Thread(target=pump, args=(proc.stdout, b"O")),
               threading.Thread(target=pump, args=(proc.stderr, b"R"))]
    for t in readers:
        t.start()
    threading.Thread(target=feed, daemon=True).start()
    for t in readers:
        t.join()
    status = proc.wait()
    # A death by signal is reported the way a shell would.
    send(b"X", struct.pack(">I", status if status >= 0 else 128 - status))
    conn.close()


def main():
    gpg, port_file = sys.argv[1], sys.argv[2]
    hold = sys.argv[3] if len(sys.argv) > 3 else None
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, gpg, hold), daemon=True).start()


if __name__ == "__main__":
    main()
