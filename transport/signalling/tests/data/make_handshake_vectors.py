#!/usr/bin/env python3
"""Writes handshake_vectors.json: fixed pairing handshakes computed with an independent
implementation (Python's `cryptography` package, Debian's python3-cryptography), so the C++
tests can check our transcript bytes, MACs, signatures, channel keys and sealed envelopes byte
for byte. Re-run only when the protocol itself changes:

    python3 make_handshake_vectors.py > handshake_vectors.json
"""

import base64
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw
LABEL = b"Kestrelvane authenticated host v1"
ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"


def wire_json(value):
    # Compact, sorted keys, raw UTF-8, and "/" escaped as "\/" (keys never contain "/").
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/").encode("utf-8")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def ed_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def x_public(scalar):
    return X25519PrivateKey.from_private_bytes(scalar).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def hello(role, name, identity_seed, ephemeral_scalar, nonce):
    return {
        "ephemeral": b64(x_public(ephemeral_scalar)),
        "identity": b64(ed_public(identity_seed)),
        "name": name,
        "nonce": b64(nonce),
        "role": role,
        "version": 1,
    }


def signed(hello_value, transcript, identity_seed, token):
    signature = Ed25519PrivateKey.from_private_bytes(identity_seed).sign(transcript)
    mac = hmac.new(token, transcript, hashlib.sha256).digest()
    return signature, mac, {"authentication": b64(mac), "hello": hello_value, "signature": b64(signature)}


def identity_code(key):
    bits = int.from_bytes(hashlib.sha256(key).digest()[:8], "big") >> 4
    letters = [ALPHABET[(bits >> (55 - 5 * i)) & 31] for i in range(12)]
    return "-".join("".join(letters[i:i + 4]) for i in (0, 4, 8))


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def seal(key, sequence, plaintext):
    aad = struct.pack(">Q", sequence)
    nonce = b"\x00\x00\x00\x00" + aad
    return nonce + ChaCha20Poly1305(key).encrypt(nonce, plaintext, aad)


def case(name, token, host, client, messages):
    host_hello = hello("host", host["name"], host["identity"], host["ephemeral"], host["nonce"])
    client_hello = hello("client", client["name"], client["identity"], client["ephemeral"], client["nonce"])
    host_json = wire_json(host_hello)
    client_json = wire_json(client_hello)
    t_host = LABEL + b"\x00" + host_json
    t_full = t_host + b"\x00client\x00" + client_json
    host_sig, host_mac, host_signed = signed(host_hello, t_host, host["identity"], token)
    client_sig, client_mac, client_signed = signed(client_hello, t_full, client["identity"], token)

    shared = X25519PrivateKey.from_private_bytes(host["ephemeral"]).exchange(
        X25519PublicKey.from_public_bytes(x_public(client["ephemeral"])))
    digest = hashlib.sha256(t_full).digest()
    k_hc = hkdf(shared, token, digest + b"host to client")
    k_ch = hkdf(shared, token, digest + b"client to host")

    envelopes = []
    sequences = {"host_to_client": 0, "client_to_host": 0}
    for direction, text in messages:
        key = k_hc if direction == "host_to_client" else k_ch
        sequence = sequences[direction]
        sequences[direction] += 1
        box = seal(key, sequence, text.encode("utf-8"))
        envelopes.append({
            "direction": direction,
            "sequence": sequence,
            "plaintext": text,
            "sealed": box.hex(),
            "envelope_json": wire_json({"sealed": b64(box), "sequence": sequence}).decode("utf-8"),
        })

    return {
        "name": name,
        "token": token.hex(),
        "host_identity_seed": host["identity"].hex(),
        "host_ephemeral_private": host["ephemeral"].hex(),
        "host_nonce": host["nonce"].hex(),
        "host_name": host["name"],
        "client_identity_seed": client["identity"].hex(),
        "client_ephemeral_private": client["ephemeral"].hex(),
        "client_nonce": client["nonce"].hex(),
        "client_name": client["name"],
        "host_identity_public": ed_public(host["identity"]).hex(),
        "client_identity_public": ed_public(client["identity"]).hex(),
        "host_identity_code": identity_code(ed_public(host["identity"])),
        "client_identity_code": identity_code(ed_public(client["identity"])),
        "host_hello_json": host_json.decode("utf-8"),
        "host_transcript": t_host.hex(),
        "host_signature": host_sig.hex(),
        "host_authentication": host_mac.hex(),
        "host_signed_hello_json": wire_json(host_signed).decode("utf-8"),
        "client_hello_json": client_json.decode("utf-8"),
        "full_transcript": t_full.hex(),
        "client_signature": client_sig.hex(),
        "client_authentication": client_mac.hex(),
        "client_signed_hello_json": wire_json(client_signed).decode("utf-8"),
        "shared_secret": shared.hex(),
        "transcript_digest": digest.hex(),
        "key_host_to_client": k_hc.hex(),
        "key_client_to_host": k_ch.hex(),
        "envelopes": envelopes,
    }


def filled(start, step=1):
    return bytes((start + i * step) & 0xFF for i in range(32))


def main():
    cases = [
        case(
            "plain names",
            token=filled(0x00),
            host={"name": "Studio Mac", "identity": filled(0x10), "ephemeral": filled(0x30),
                  "nonce": filled(0x50)},
            client={"name": "Ana's iPad", "identity": filled(0x20), "ephemeral": filled(0x40),
                    "nonce": filled(0x60)},
            messages=[("host_to_client", '{"kind":"rejected"}'), ("client_to_host", ""),
                      ("host_to_client", "second")],
        ),
        case(
            "escaped names and slashes in Base64",
            token=bytes([0xFF] * 32),
            host={"name": 'Caf\u00e9 "Mac" / desk\tone', "identity": filled(0xA0, 7),
                  "ephemeral": filled(0xC5, 3), "nonce": bytes([0xFB, 0xFF, 0xBF] * 10 + [0xFF, 0xFF])},
            client={"name": "\u00dcmit's iPhone \\ \u2011 \u00b7", "identity": filled(0x0F, 11),
                    "ephemeral": filled(0x7E, 5), "nonce": bytes([0xFF] * 32)},
            messages=[("client_to_host", '{"epoch":"00000000-0000-0000-0000-000000000000","kind":"acknowledged"}'),
                      ("host_to_client", "x" * 300), ("client_to_host", "/\u00e9/")],
        ),
    ]
    out = {
        "about": "Pairing handshakes with fixed keys, nonces and tokens; byte strings are hex. "
                 "Generated by make_handshake_vectors.py.",
        "label": LABEL.decode("ascii"),
        "cases": cases,
    }
    json.dump(out, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
