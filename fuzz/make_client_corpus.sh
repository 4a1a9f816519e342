#!/bin/bash
# Makes the seed corpora of the client's reply and state-file targets
# (records, peer_keys, state_files, download_headers), and the fingerprints
# the peer_keys target knows (peer_keys_fixture.h). The keys, statements and
# signatures are gpg's; the replies are laid out the way the relay writes
# them. Run it again only to replace them together.
set -euo pipefail
cd "$(dirname "$0")"
. ./corpus_keys.sh
key a "Carol <carol@example.org>"
key b "Carol <carol@example.org>"
key c "Carol <Carol@Example.org>"
key x "Mallory <mallory@example.org>"
statement() {
  printf 'mervanto-key-transition-v1\nemail: %s\nold: %s\nnew: %s\ndate: %s\n' \
    "$1" "$(cat $T/$2.fpr)" "$(cat $T/$3.fpr)" "$4" > $T/st-$2-$3
  sign $2 $T/st-$2-$3 > $T/st-$2-$3.old
  sign $3 $T/st-$2-$3 > $T/st-$2-$3.new
}
statement carol@example.org a b 2023-11-14T22:13:20Z
statement carol@example.org b c 2024-03-09T16:00:00Z
statement mallory@example.org x c 2024-03-09T16:00:00Z
{ echo "// Made by make_client_corpus.sh together with corpus/peer_keys/."
  echo "constexpr const char* kFirstKey = \"$(cat $T/a.fpr)\";"
  echo "constexpr const char* kSecondKey = \"$(cat $T/b.fpr)\";"; } > peer_keys_fixture.h

python3 - "$T" <<'PY'
import json, os, sys
t = sys.argv[1]
rd = lambda n: open(os.path.join(t, n)).read()
fpr = {k: rd(k + ".fpr").strip() for k in "abcx"}
pub = {k: rd(k + ".pub") for k in "abcx"}
def trans(o, n):
    s = "st-%s-%s" % (o, n)
    return {"statement": rd(s), "old_signature": rd(s + ".old"), "new_signature": rd(s + ".new")}
def reply(cur, hist):
    return {"email": "carol@example.org", "fingerprint": fpr[cur], "public_key": pub[cur], "history": hist}
def entry(k, tr):
    e = {"fingerprint": fpr[k], "public_key": pub[k]}
    if tr: e["transition"] = tr
    return e
def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").write(data)

peer = {
    "no_history": reply("c", []),
    "two_changes": reply("c", [entry("a", trans("a", "b")), entry("b", trans("b", "c"))]),
    "unsigned_change": reply("c", [entry("a", trans("a", "b")), entry("b", None)]),
    "other_email": reply("c", [entry("x", trans("x", "c"))]),
    "out_of_order": reply("c", [entry("b", trans("b", "c")), entry("a", trans("a", "b"))]),
}
for name, r in peer.items():
    write("corpus/peer_keys", name, json.dumps(r, indent=2).encode())

# records: the first byte picks the record (the order of the target's
# switch), the second the status (index into its table: 0 is 200, 6 is 400).
when = "2026-12-15T15:59:38Z"
meta = {"id": "Qk1mT3ZkcXlPa2lEZm9uWg", "sender": "carol@example.org",
        "sender_fingerprint": fpr["c"], "recipient": "dan@example.org", "size_bytes": 4711,
        "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "downloads_left": 1, "max_downloads": 1, "status": "waiting",
        "expires_at": when, "created_at": "2026-12-14T15:59:38.123456789Z"}
records = {
    "error": (0, 6, {"error": "bad_request", "message": "Email address is not valid."}),
    "error_not_found": (0, 9, {"error": "not_found", "message": "No such file."}),
    "error_plain": (0, 14, "internal error\n"),
    "challenge": (1, 0, {"challenge_id": "d2c1a8", "nonce": "b64nonceb64nonce"}),
    "token": (2, 0, {"token": "tok_abc", "expires_at": when, "email": "dan@example.org", "fingerprint": fpr["a"]}),
    "transition": (3, 0, trans("a", "b")),
    "history_entry": (4, 0, entry("a", trans("a", "b"))),
    "key": (5, 0, peer["two_changes"]),
    "file_meta": (6, 0, meta),
    "received": (7, 0, dict(meta, **{"from": "carol@example.org"})),
    "sent": (8, 0, dict(meta, to="dan@example.org")),
    "list": (9, 0, {"received": [dict(meta, **{"from": "carol@example.org"})], "sent": [dict(meta, to="dan@example.org")]}),
    "list_empty": (9, 0, {"received": None, "sent": []}),
    "upload": (10, 1, {"id": meta["id"], "url": "https://relay.example.org/f/" + meta["id"], "recipient": "dan@example.org",
                       "size_bytes": 4711, "max_downloads": 1, "expires_at": when}),
    "info": (11, 0, {"max_file_bytes": 2147483648, "max_ttl_hours": 168, "max_downloads": 10,
                     "default_ttl_hours": 72, "default_downloads": 1}),
    "register": (12, 1, {"fingerprint": fpr["a"], "message": "Check your email to confirm."}),
    "account": (13, 0, {"email": "dan@example.org", "fingerprint": fpr["a"], "created_at": when}),
    "rotate": (14, 0, {"fingerprint": fpr["b"]}),
    "no_reader": (15, 2, None),
}
for name, (kind, status, body) in records.items():
    text = body if isinstance(body, str) else json.dumps(body)
    write("corpus/records", name, bytes([kind, status]) + text.encode())

# state_files: the first byte picks the file (config, session, known keys),
# the rest is its content as the client writes it.
states = {
    "config": (0, {"server": "https://relay.example.org", "email": "dan@example.org", "fingerprint": fpr["a"]}),
    "session": (1, {"server": "https://relay.example.org", "email": "dan@example.org", "fingerprint": fpr["a"],
                    "token": "tok_abc", "expires_at": when}),
    "known_keys": (2, {"carol@example.org": {"fingerprint": fpr["c"], "verified": True,
                                             "pinned_at": when, "via": "flag"},
                       "mallory@example.org": {"fingerprint": fpr["x"], "verified": False,
                                               "pinned_at": "0001-01-01T00:00:00Z"}}),
    "known_keys_old_form": (2, {"carol@example.org": fpr["c"]}),
}
for name, (kind, body) in states.items():
    write("corpus/state_files", name, bytes([kind]) + (json.dumps(body, indent=2) + "\n").encode())

# download_headers: a reply's header lines as the server sends them.
heads = {
    "one_left": "Content-Type: application/octet-stream\r\nContent-Length: 4711\r\nX-Mervanto-Downloads-Left: 1\r\n",
    "last": "content-length: 0\r\nx-mervanto-downloads-left: 0\r\n",
    "chunked": "Transfer-Encoding: chunked\r\nContent-Length: 12\r\n",
    "absent": "Content-Type: application/json\r\n",
}
for name, text in heads.items():
    write("corpus/download_headers", name, text.encode())
PY
