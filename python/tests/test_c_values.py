"""The package's sizes, pin results, slot kinds and cost rule are the C interface's.

Each package constant is compared with its C function and with the header's
macro or enum value (native.py reads both without the package), so that a
value changed in the package's copy, or one left behind when the header
changes, fails here.
"""

from __future__ import annotations

import pytest

import kestrom
import native
from kestrom import SlotKind, _library

# Each size the package gives, with its C function and the header's macro.
SIZES = {
    "KEY_SIZE": ("kestrom_key_size", "KESTROM_KEY_SIZE"),
    "NONCE_SIZE": ("kestrom_nonce_size", "KESTROM_NONCE_SIZE"),
    "TAG_SIZE": ("kestrom_tag_size", "KESTROM_TAG_SIZE"),
    "SALT_SIZE": ("kestrom_salt_size", "KESTROM_SALT_SIZE"),
    "ENVELOPE_OVERHEAD": ("kestrom_envelope_overhead", "KESTROM_ENVELOPE_OVERHEAD"),
    "PUBLIC_KEY_SIZE": ("kestrom_public_key_size", "KESTROM_PUBLIC_KEY_SIZE"),
    "SIGNATURE_SIZE": ("kestrom_signature_size", "KESTROM_SIGNATURE_SIZE"),
    "IDENTITY_BLOB_SIZE": ("kestrom_identity_blob_size", "KESTROM_IDENTITY_BLOB_SIZE"),
    "ROOT_SIZE": ("kestrom_root_size", "KESTROM_ROOT_SIZE"),
    "MAX_NAME_SIZE": ("kestrom_max_name_size", "KESTROM_MAX_NAME_SIZE"),
    "MAX_SLOTS": ("kestrom_max_slots", "KESTROM_MAX_SLOTS"),
    "MIN_KEY_FILE_SIZE": ("kestrom_min_key_file_size", "KESTROM_MIN_KEY_FILE_SIZE"),
    "MAX_KEY_FILE_SIZE": ("kestrom_max_key_file_size", "KESTROM_MAX_KEY_FILE_SIZE"),
    "DEVICE_KEY_SIZE": ("kestrom_device_key_size", "KESTROM_DEVICE_KEY_SIZE"),
    "RECOVERY_CODE_LENGTH": ("kestrom_recovery_code_length", "KESTROM_RECOVERY_CODE_LENGTH"),
    "STREAM_HEADER_SIZE": ("kestrom_stream_header_size", "KESTROM_STREAM_HEADER_SIZE"),
    "STREAM_CHUNK_SIZE": ("kestrom_stream_chunk_size", "KESTROM_STREAM_CHUNK_SIZE"),
    "STREAM_SEALED_CHUNK_SIZE": (
        "kestrom_stream_sealed_chunk_size",
        "KESTROM_STREAM_SEALED_CHUNK_SIZE",
    ),
}


@pytest.mark.parametrize("constant, c", SIZES.items(), ids=SIZES.keys())
def test_each_size_is_the_c_functions_and_the_headers(constant: str, c: tuple) -> None:
    function, macro = c
    assert getattr(kestrom, constant) == native.size(function) == native.macro(macro)
    assert getattr(_library, constant) == getattr(kestrom, constant)


def test_every_size_of_the_header_is_given() -> None:
    assert native.size_macros() == {macro for _, macro in SIZES.values()}
    assert set(SIZES) <= set(kestrom.__all__)


def test_the_pin_results_are_the_headers() -> None:
    assert native.enum("kestrom_pin_result") == {
        "KESTROM_PIN_NEW": _library.PIN_NEW,
        "KESTROM_PIN_KNOWN": _library.PIN_KNOWN,
        "KESTROM_PIN_CHANGED": _library.PIN_CHANGED,
    }


def test_the_slot_kinds_are_the_headers() -> None:
    kinds = native.enum("kestrom_slot_kind")
    assert kinds == {f"KESTROM_SLOT_{kind.name}": kind.value for kind in SlotKind}
    assert kinds == {
        "KESTROM_SLOT_PASSPHRASE": _library.SLOT_PASSPHRASE,
        "KESTROM_SLOT_RECOVERY_CODE": _library.SLOT_RECOVERY_CODE,
        "KESTROM_SLOT_DEVICE_KEY": _library.SLOT_DEVICE_KEY,
    }


def test_a_usable_cost_is_the_headers() -> None:
    assert _library.COST_USABLE == native.enum("kestrom_cost_rule")["KESTROM_COST_USABLE"]


def test_the_default_limits_are_the_c_functions() -> None:
    limits = native.default_unlock_limits()
    assert kestrom.default_passphrase_limits() == kestrom.PassphraseLimits(*limits)
    # The per-slot part is kestrom_default_passphrase_limits, as before.
    assert native.default_passphrase_limits() == limits[:3]
