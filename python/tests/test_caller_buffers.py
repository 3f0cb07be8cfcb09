"""seal_into, open_into, seal_at_rest_into, open_at_rest_into: outputs written into the caller's buffer."""

from __future__ import annotations

import array
from typing import Callable, NamedTuple

import pytest

import kestrom
import vectors

KEY = bytes(range(32))
OTHER_KEY = bytes([0x99]) * 32
NONCE = bytes(range(12))
AAD = b"header"
LABEL = b"app/notes-at-rest/v1"
PLAINTEXT = b"a record of the app, 37 bytes long.."
FILL = 0xA5

RFC8439 = vectors.load("rfc.json")["chacha20_poly1305"]
STORED = vectors.load("stored_formats.json")
STORED_KEY = bytes.fromhex(STORED["storage_key"])


class Form(NamedTuple):
    """One caller-buffer form: how it is called, and the returning form it stands beside."""

    into: Callable  # (key, plaintext or sealed, out) -> int or None
    returning: Callable  # (key, plaintext or sealed) -> bytes or None
    seals: bool  # whether it seals (else it opens)


FORMS = {
    "seal_into": Form(
        lambda k, data, out: kestrom.seal_into(k, NONCE, AAD, data, out),
        lambda k, data: kestrom.seal(k, NONCE, AAD, data),
        True,
    ),
    "open_into": Form(
        lambda k, data, out: kestrom.open_into(k, NONCE, AAD, data, out),
        lambda k, data: kestrom.open(k, NONCE, AAD, data),
        False,
    ),
    "seal_at_rest_into": Form(
        lambda k, data, out: kestrom.seal_at_rest_into(k, LABEL, data, out),
        lambda k, data: kestrom.seal_at_rest(k, LABEL, data),
        True,
    ),
    "open_at_rest_into": Form(
        lambda k, data, out: kestrom.open_at_rest_into(k, LABEL, data, out),
        lambda k, data: kestrom.open_at_rest(k, LABEL, data),
        False,
    ),
}
SEALS = {name: form for name, form in FORMS.items() if form.seals}
OPENS = {name: form for name, form in FORMS.items() if not form.seals}


def input_of(name: str, plaintext: bytes = PLAINTEXT) -> bytes:
    """Gives what the form |name| takes: the plaintext to seal, or a sealed |plaintext| to open."""
    form = FORMS[name]
    if form.seals:
        return plaintext
    return SEALS[name.replace("open", "seal")].returning(KEY, plaintext)


def needed(name: str, plaintext: bytes = PLAINTEXT) -> int:
    """Gives the length the form |name| writes for |plaintext|."""
    if not FORMS[name].seals:
        return len(plaintext)
    return len(SEALS[name].returning(KEY, plaintext))


def filled(size: int) -> bytearray:
    return bytearray([FILL]) * size


# Each kind of writable buffer, made of |size| bytes of FILL; what the form
# writes is read back from the same object with bytes().
OUT_KINDS = {
    "bytearray": filled,
    "memoryview of bytearray": lambda size: memoryview(filled(size)),
    "array of bytes": lambda size: array.array("B", filled(size)),
    "memoryview of a slice of a larger buffer": lambda size: memoryview(filled(size + 8))[4:-4],
}


def unsealed(name: str, out: bytes) -> bytes:
    """Gives what a seal form wrote, opened again by the returning form: its plaintext."""
    opened = OPENS[name.replace("seal", "open")].returning(KEY, out)
    assert opened is not None
    return opened


@pytest.mark.parametrize("kind", OUT_KINDS.values(), ids=OUT_KINDS.keys())
@pytest.mark.parametrize("name", FORMS.keys())
@pytest.mark.parametrize("size", [0, 1, 64, 1 << 20], ids=lambda n: f"{n} bytes")
def test_the_output_is_the_returning_forms(name: str, kind: Callable, size: int) -> None:
    plaintext = bytes(i % 251 for i in range(size))
    form, given = FORMS[name], input_of(name, plaintext)
    length = needed(name, plaintext)
    out = kind(length)
    assert form.into(KEY, given, out) == length
    written = bytes(out)
    if name == "seal_at_rest_into":  # a fresh salt each time: the same plaintext opens
        assert unsealed(name, written) == plaintext
    else:
        assert written == form.returning(KEY, given)
    if not form.seals:
        assert written == plaintext


@pytest.mark.parametrize("name", FORMS.keys())
def test_a_larger_buffer_keeps_what_follows_the_output(name: str) -> None:
    form, length = FORMS[name], needed(name)
    out = filled(length + 10)
    assert form.into(KEY, input_of(name), out) == length
    assert out[length:] == filled(10)
    if name != "seal_at_rest_into":
        assert bytes(out[:length]) == form.returning(KEY, input_of(name))


@pytest.mark.parametrize("vector", RFC8439, ids=[v["source"] for v in RFC8439])
def test_seal_into_and_open_into_give_the_rfc_8439_answer(vector: dict) -> None:
    key, nonce, aad, plaintext = (
        bytes.fromhex(vector[field]) for field in ("key", "nonce", "aad", "plaintext")
    )
    sealed = bytes.fromhex(vector["ciphertext"] + vector["tag"])
    out = bytearray(len(sealed))
    assert kestrom.seal_into(key, nonce, aad, plaintext, out) == len(sealed)
    assert out == sealed
    opened = bytearray(len(plaintext))
    assert kestrom.open_into(key, nonce, aad, sealed, opened) == len(plaintext)
    assert opened == plaintext


@pytest.mark.parametrize("stored", STORED["envelopes"], ids=[e["why"] for e in STORED["envelopes"]])
def test_open_at_rest_into_opens_a_stored_envelope(stored: dict) -> None:
    label, blob = stored["label"].encode(), bytes.fromhex(stored["blob"])
    plaintext = bytes.fromhex(stored["plaintext"])
    out = filled(len(plaintext))
    assert kestrom.open_at_rest_into(STORED_KEY, label, blob, out) == len(plaintext)
    assert out == plaintext


@pytest.mark.parametrize("name", FORMS.keys())
@pytest.mark.parametrize("short", [1, "all"], ids=["one byte short", "empty"])
def test_a_buffer_too_small_is_refused_and_left_all_zero(name: str, short: object) -> None:
    length = needed(name)
    out = filled(0 if short == "all" else length - 1)
    with pytest.raises(ValueError, match=rf"^{name}: out is {len(out)} bytes, but {length} are needed$"):
        FORMS[name].into(KEY, input_of(name), out)
    assert out == bytes(len(out))


@pytest.mark.parametrize("name", OPENS.keys())
@pytest.mark.parametrize(
    "key, change",
    [(OTHER_KEY, None), (KEY, 0), (KEY, -1)],
    ids=["another key", "first byte changed", "tag changed"],
)
def test_what_does_not_open_gives_none_and_leaves_the_buffer_all_zero(
    name: str, key: bytes, change: object
) -> None:
    given = bytearray(input_of(name))
    if change is not None:
        given[change] ^= 1  # type: ignore[index]
    out = filled(len(PLAINTEXT) + 3)
    assert FORMS[name].into(key, bytes(given), out) is None
    assert out == bytes(len(out))


@pytest.mark.parametrize("name", FORMS.keys())
def test_a_closed_storage_key_is_refused_and_the_buffer_left_as_it_was(name: str) -> None:
    with kestrom.StorageKey(KEY) as key:
        pass
    out = filled(needed(name))
    with pytest.raises(ValueError, match="the storage key is closed"):
        FORMS[name].into(key, input_of(name), out)
    assert out == filled(needed(name))


# Ways for the output to overlap an input: each lays the input in |whole|,
# a buffer it makes the output of too, and gives the call.
def in_place(name: str, whole: bytearray) -> Callable[[], object]:
    # The input itself as the output: sealed or opened in place.
    given = input_of(name)
    whole[: len(given)] = given
    return lambda: FORMS[name].into(KEY, memoryview(whole)[: len(given)], whole)


def shifted(name: str, whole: bytearray) -> Callable[[], object]:
    # The output starting inside the input.
    given = input_of(name)
    whole[: len(given)] = given
    return lambda: FORMS[name].into(KEY, memoryview(whole)[: len(given)], memoryview(whole)[5:])


def key_inside(name: str, whole: bytearray) -> Callable[[], object]:
    # The key lies in the output.
    whole[-32:] = KEY
    return lambda: FORMS[name].into(memoryview(whole)[-32:], input_of(name), whole)


def label_inside(name: str, whole: bytearray) -> Callable[[], object]:
    # The label (at rest) or the aad lies at the end of the output.
    label = memoryview(whole)[-len(LABEL) :]
    label[:] = LABEL
    if name == "seal_at_rest_into":
        return lambda: kestrom.seal_at_rest_into(KEY, label, PLAINTEXT, whole)
    if name == "open_at_rest_into":
        blob = kestrom.seal_at_rest(KEY, LABEL, PLAINTEXT)
        return lambda: kestrom.open_at_rest_into(KEY, label, blob, whole)
    if name == "seal_into":
        return lambda: kestrom.seal_into(KEY, NONCE, label, PLAINTEXT, whole)
    sealed = kestrom.seal(KEY, NONCE, LABEL, PLAINTEXT)
    return lambda: kestrom.open_into(KEY, NONCE, label, sealed, whole)


OVERLAPS = {
    "in place": in_place,
    "out starting inside the input": shifted,
    "the key inside out": key_inside,
    "the label or aad inside out": label_inside,
}


@pytest.mark.parametrize("overlap", OVERLAPS.values(), ids=OVERLAPS.keys())
@pytest.mark.parametrize("name", FORMS.keys())
def test_an_output_that_overlaps_an_input_is_refused_and_nothing_written(
    name: str, overlap: Callable
) -> None:
    whole = bytearray(range(256)) * 2
    call = overlap(name, whole)
    before = bytes(whole)
    with pytest.raises(ValueError, match=rf"^{name}: out overlaps an input$"):
        call()
    assert whole == before


# What out cannot be: a buffer that is read-only or not C-contiguous, or no buffer.
BAD_OUT = {
    "bytes": bytes(64),
    "read-only memoryview": memoryview(bytearray(64)).toreadonly(),
    "non-contiguous memoryview": memoryview(bytearray(128))[::2],
    "str": "x" * 64,
    "None": None,
    "int": 64,
    "list of ints": [0] * 64,
}


@pytest.mark.parametrize("bad", BAD_OUT.values(), ids=BAD_OUT.keys())
@pytest.mark.parametrize("name", FORMS.keys())
def test_an_out_that_is_not_a_writable_buffer_is_refused(name: str, bad: object) -> None:
    with pytest.raises(TypeError, match="^out must be a (writable|C-contiguous) bytes-like object"):
        FORMS[name].into(KEY, input_of(name), bad)


def test_the_length_written_is_a_bytes_length_whatever_the_item_size() -> None:
    # An array of 4-byte items is written through as the bytes it holds.
    items = array.array("I", [0]) * ((len(PLAINTEXT) + kestrom.ENVELOPE_OVERHEAD + 3) // 4)
    length = kestrom.seal_at_rest_into(KEY, LABEL, PLAINTEXT, items)
    assert length == len(PLAINTEXT) + kestrom.ENVELOPE_OVERHEAD
    assert kestrom.open_at_rest(KEY, LABEL, items.tobytes()[:length]) == PLAINTEXT
