"""seal, open, seal_at_rest and open_at_rest: known answers, round trips, damaged input."""

from __future__ import annotations

import array
import inspect

import pytest

import kestrom
import vectors

KEY = bytes(range(32))
OTHER_KEY = bytes([0x99]) * 32
NONCE = bytes(range(12))
LABEL = b"app/notes-at-rest/v1"

RFC8439 = vectors.load("rfc.json")["chacha20_poly1305"]
WYCHEPROOF = [
    (group, test)
    for group in vectors.load("wycheproof/chacha20_poly1305_test.json")["testGroups"]
    for test in group["tests"]
]


@pytest.mark.parametrize("vector", RFC8439, ids=[v["source"] for v in RFC8439])
def test_seal_and_open_give_the_rfc_8439_answer(vector: dict) -> None:
    key, nonce, aad, plaintext = (
        bytes.fromhex(vector[field]) for field in ("key", "nonce", "aad", "plaintext")
    )
    sealed = bytes.fromhex(vector["ciphertext"] + vector["tag"])
    assert kestrom.seal(key, nonce, aad, plaintext) == sealed
    assert kestrom.open(key, nonce, aad, sealed) == plaintext


@pytest.mark.parametrize(
    "group, test", WYCHEPROOF, ids=[f"tcId {test['tcId']}" for _, test in WYCHEPROOF]
)
def test_seal_and_open_follow_wycheproof(group: dict, test: dict) -> None:
    key, nonce, aad, msg = (bytes.fromhex(test[field]) for field in ("key", "iv", "aad", "msg"))
    sealed = bytes.fromhex(test["ct"] + test["tag"])
    if group["ivSize"] != 96:
        # The cipher takes 96-bit nonces only: any other length is refused
        # before the library is called.
        with pytest.raises(ValueError, match="nonce must be 12 bytes long"):
            kestrom.seal(key, nonce, aad, msg)
        with pytest.raises(ValueError, match="nonce must be 12 bytes long"):
            kestrom.open(key, nonce, aad, sealed)
    elif test["result"] == "valid":
        assert kestrom.seal(key, nonce, aad, msg) == sealed
        assert kestrom.open(key, nonce, aad, sealed) == msg
    else:
        assert kestrom.open(key, nonce, aad, sealed) is None


# Every kind of bytes-like input, each made from the bytes it holds: the
# kinds passed in place, the one passed as it is, and those copied once.
INPUT_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview of bytes": memoryview,
    "memoryview of a slice of bytes": lambda data: memoryview(b"\x00" + data)[1:],
    "memoryview of bytearray": lambda data: memoryview(bytearray(data)),
    "read-only memoryview of bytearray": lambda data: memoryview(bytearray(data)).toreadonly(),
    "array of bytes": lambda data: array.array("B", data),
}


@pytest.mark.parametrize("kind", INPUT_KINDS.values(), ids=INPUT_KINDS.keys())
@pytest.mark.parametrize("size", [0, 1, 64, 1000, 1 << 20])
def test_at_rest_round_trip_takes_every_bytes_like_kind(kind, size: int) -> None:
    plaintext = bytes(i % 251 for i in range(size))
    envelope = kestrom.seal_at_rest(kind(KEY), kind(LABEL), kind(plaintext))
    assert type(envelope) is bytes
    assert len(envelope) == size + kestrom.ENVELOPE_OVERHEAD
    opened = kestrom.open_at_rest(kind(KEY), kind(LABEL), kind(envelope))
    assert type(opened) is bytes
    assert opened == plaintext


@pytest.mark.parametrize("kind", INPUT_KINDS.values(), ids=INPUT_KINDS.keys())
@pytest.mark.parametrize("size", [0, 1, 1000])
def test_seal_round_trip_takes_every_bytes_like_kind(kind, size: int) -> None:
    plaintext = bytes(i % 251 for i in range(size))
    aad = b"header"
    sealed = kestrom.seal(kind(KEY), kind(NONCE), kind(aad), kind(plaintext))
    assert type(sealed) is bytes
    assert len(sealed) == size + kestrom.TAG_SIZE
    assert kestrom.open(kind(KEY), kind(NONCE), kind(aad), kind(sealed)) == plaintext


def test_a_bytearray_given_in_place_is_left_as_it_was() -> None:
    plaintext = bytearray(b"kept as it was")
    envelope = kestrom.seal_at_rest(KEY, LABEL, plaintext)
    assert plaintext == bytearray(b"kept as it was")
    plaintext.extend(b"!")  # the buffer is released after the call
    assert kestrom.open_at_rest(KEY, LABEL, envelope) == b"kept as it was"


def damaged(blob: bytes) -> list:
    """Gives every truncation of |blob|, every single-byte change, and |blob| with a byte added."""
    changes = [blob[:i] + bytes([blob[i] ^ 0x01]) + blob[i + 1 :] for i in range(len(blob))]
    return [blob[:n] for n in range(len(blob))] + changes + [blob + b"\x00"]


def test_a_damaged_envelope_opens_to_none() -> None:
    envelope = kestrom.seal_at_rest(KEY, LABEL, b"eight by")
    for blob in damaged(envelope):
        assert kestrom.open_at_rest(KEY, LABEL, blob) is None, blob.hex()


def test_a_damaged_sealed_message_opens_to_none() -> None:
    sealed = kestrom.seal(KEY, NONCE, b"aad", b"eight by")
    for blob in damaged(sealed):
        assert kestrom.open(KEY, NONCE, b"aad", blob) is None, blob.hex()


@pytest.mark.parametrize(
    "key, label",
    [(OTHER_KEY, LABEL), (KEY, b"app/notes-at-rest/v2"), (KEY, b"")],
    ids=["another key", "another label", "no label"],
)
def test_an_envelope_opens_under_its_own_key_and_label_only(key: bytes, label: bytes) -> None:
    envelope = kestrom.seal_at_rest(KEY, LABEL, b"note")
    assert kestrom.open_at_rest(key, label, envelope) is None


@pytest.mark.parametrize(
    "key, nonce, aad",
    [(OTHER_KEY, NONCE, b"aad"), (KEY, bytes(12), b"aad"), (KEY, NONCE, b"aae")],
    ids=["another key", "another nonce", "another aad"],
)
def test_a_sealed_message_opens_under_its_own_key_nonce_and_aad_only(
    key: bytes, nonce: bytes, aad: bytes
) -> None:
    sealed = kestrom.seal(KEY, NONCE, b"aad", b"note")
    assert kestrom.open(key, nonce, aad, sealed) is None


def test_each_output_is_a_bytes_object_of_its_own() -> None:
    # The library writes into the object given back: a later call must
    # never write into an earlier output, and equal outputs are equal values.
    first = kestrom.seal(KEY, NONCE, b"", b"same")
    kept = bytes(bytearray(first))
    second = kestrom.seal(KEY, NONCE, b"", b"same")
    assert first is not second
    assert first == second == kept
    assert hash(first) == hash(kept)
    kestrom.seal(KEY, NONCE, b"", b"other")
    assert first == kept


# Each function that the C extension stands in for, called with every
# argument by keyword, beside the same call by position: both paths take
# them as a Python function does.
SEALED = kestrom.seal(KEY, NONCE, b"a", b"text")
ENVELOPE = kestrom.seal_at_rest(KEY, LABEL, b"text")
IDENTITY = kestrom.Identity.generate()
SIGNATURE = IDENTITY.sign(b"text")
BY_KEYWORD: dict = {
    "seal": (kestrom.seal, dict(key=KEY, nonce=NONCE, aad=b"a", plaintext=b"text")),
    "open": (kestrom.open, dict(key=KEY, nonce=NONCE, aad=b"a", sealed=SEALED)),
    "seal_at_rest": (kestrom.seal_at_rest, dict(master_key=KEY, label=LABEL, plaintext=b"")),
    "open_at_rest": (kestrom.open_at_rest, dict(master_key=KEY, label=LABEL, blob=ENVELOPE)),
    "seal_into": (
        kestrom.seal_into,
        dict(key=KEY, nonce=NONCE, aad=b"a", plaintext=b"text", out=bytearray(20)),
    ),
    "open_into": (
        kestrom.open_into,
        dict(key=KEY, nonce=NONCE, aad=b"a", sealed=SEALED, out=bytearray(4)),
    ),
    "seal_at_rest_into": (
        kestrom.seal_at_rest_into,
        dict(master_key=KEY, label=LABEL, plaintext=b"", out=bytearray(32)),
    ),
    "open_at_rest_into": (
        kestrom.open_at_rest_into,
        dict(master_key=KEY, label=LABEL, blob=ENVELOPE, out=bytearray(4)),
    ),
    "verify": (
        kestrom.verify,
        dict(public_key=IDENTITY.public_key, message=b"text", signature=SIGNATURE),
    ),
}


@pytest.mark.parametrize("function, arguments", BY_KEYWORD.values(), ids=BY_KEYWORD.keys())
def test_the_arguments_are_taken_by_keyword_and_by_position(function, arguments: dict) -> None:
    assert list(inspect.signature(function).parameters) == list(arguments)
    assert function.__doc__ and function.__doc__.strip()
    first, *rest = arguments.items()
    outcomes = [
        function(*arguments.values()),
        function(**arguments),
        function(first[1], **dict(reversed(rest))),  # the first by position, the rest reordered
    ]
    if function in (kestrom.seal_at_rest, kestrom.seal_at_rest_into):  # a fresh salt each time
        outcomes = [type(outcome) for outcome in outcomes]
    assert outcomes[0] == outcomes[1] == outcomes[2]


@pytest.mark.parametrize("function, arguments", BY_KEYWORD.values(), ids=BY_KEYWORD.keys())
@pytest.mark.parametrize(
    "call",
    [
        lambda f, a: f(*list(a.values())[:-1]),
        lambda f, a: f(*a.values(), b""),
        lambda f, a: f(*a.values(), unknown=b""),
        lambda f, a: f(*a.values(), **{list(a)[0]: b""}),
    ],
    ids=["an argument missing", "one too many", "an unknown keyword", "an argument twice"],
)
def test_a_call_of_the_wrong_arguments_is_a_type_error(function, arguments: dict, call) -> None:
    with pytest.raises(TypeError):
        call(function, arguments)
