"""AuthorKind and MessageChannel: the enumeration family."""

import copy
import os
import pickle
import subprocess
import sys

import pytest

from ossel_renderers import chat
from ossel_renderers.chat import AuthorKind, MessageChannel

MEMBERS = [
    (AuthorKind, ["User", "Model", "Tool", "System"]),
    (MessageChannel, ["Main", "Analysis", "Final", "Commentary", "ToolArtifact"]),
]


@pytest.mark.parametrize("cls, names", MEMBERS)
def test_members_ids_names_and_shared_objects(cls, names):
    for id_, name in enumerate(names):
        member = getattr(cls, name)
        assert type(member) is cls
        assert (member.name, member.value, int(member)) == (name, id_, id_)
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert cls.from_id(id_) is member
        assert cls.from_id(id=id_) is member
        assert cls.from_str(name.upper()) is member
        assert cls.from_str(name=name) is member
        assert member.from_id(id_) is member  # static methods work on members too


@pytest.mark.parametrize("cls, names", MEMBERS)
def test_variants_are_a_tuple_of_new_equal_objects(cls, names):
    variants = cls.variants()
    assert type(variants) is tuple
    assert variants == tuple(getattr(cls, name) for name in names)
    assert all(v is not getattr(cls, name) for v, name in zip(variants, names))
    assert all(a is not b for a, b in zip(variants, cls.variants()))
    assert [hash(v) for v in variants] == [hash(getattr(cls, n)) for n in names]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: AuthorKind.from_id(4), ValueError, "No enum matching 4"),
        (lambda: MessageChannel.from_id(-1), ValueError, "No enum matching -1"),
        (lambda: AuthorKind.from_id(2**31), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: AuthorKind.from_id(-(2**31) - 1), OverflowError, None),
        (lambda: AuthorKind.from_id(2**70), OverflowError, None),
        (lambda: AuthorKind.from_id(1.0), TypeError, None),
        (lambda: AuthorKind.from_id(AuthorKind.Model), TypeError, None),
        (lambda: AuthorKind.from_id("1"), TypeError, None),
        (lambda: MessageChannel.from_str("tool_artifact"), ValueError,
         "INVALID_ARGUMENT: No value in enum with name matching tool_artifact"),
        (lambda: AuthorKind.from_str("Robot"), ValueError,
         "INVALID_ARGUMENT: No value in enum with name matching Robot"),
        (lambda: AuthorKind.from_str(" user"), ValueError,
         "INVALID_ARGUMENT: No value in enum with name matching  user"),
        (lambda: AuthorKind.from_str(b"user"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda: AuthorKind.from_id(), TypeError, None),
        (lambda: AuthorKind.from_id(1, 2), TypeError, None),
        (lambda: AuthorKind(), TypeError, None),
    ],
)
def test_lookup_failures(call, error, text):
    with pytest.raises(error) as caught:
        call()
    if text is not None:
        assert str(caught.value) == text


def test_from_id_accepts_bool_and_index_objects():
    class Index:
        def __index__(self):
            return 2

    assert AuthorKind.from_id(True) is AuthorKind.Model
    assert AuthorKind.from_id(Index()) is AuthorKind.Tool


def test_from_str_lowercases_with_the_unicode_mapping():
    assert MessageChannel.from_str("ToolArtifact") is MessageChannel.ToolArtifact
    assert AuthorKind.from_str("SYSTEM") is AuthorKind.System
    # Non-ASCII text never matches an ASCII key after lower-casing, and is echoed as passed.
    with pytest.raises(ValueError, match="matching MAİN$"):
        MessageChannel.from_str("MAİN")


def test_equality_with_members_ints_and_other_values():
    assert AuthorKind.User == 0 and AuthorKind.User == False  # noqa: E712
    assert 1 == AuthorKind.Model
    assert AuthorKind.User != 1
    assert AuthorKind.User != MessageChannel.Main
    assert AuthorKind.User != 0.0
    assert AuthorKind.User != "User"
    assert AuthorKind.User != 2**40
    assert AuthorKind.User == AuthorKind.variants()[0]
    with pytest.raises(TypeError):
        AuthorKind.User < AuthorKind.Model  # noqa: B015
    with pytest.raises(TypeError):
        AuthorKind.User < 1  # noqa: B015


def test_comparison_passes_interruptions_from_index_through():
    class Index:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error

    assert AuthorKind.User != Index(ValueError("no"))
    with pytest.raises(KeyboardInterrupt):
        AuthorKind.User == Index(KeyboardInterrupt())  # noqa: B015


def test_hash_is_siphash13_of_the_id_not_the_int_hash():
    assert hash(AuthorKind.User) == hash(MessageChannel.Main)
    assert hash(AuthorKind.Tool) != hash(2)
    table = {AuthorKind.User: "u"}
    assert table[AuthorKind.from_id(0)] == "u"
    assert table[AuthorKind.variants()[0]] == "u"
    assert 0 not in table


def test_hash_matches_cpython_bytes_hash_under_a_zero_seed():
    # CPython 3.11's hash of bytes is SipHash-1-3 with the zero key when PYTHONHASHSEED=0.
    oracle = subprocess.run(
        [sys.executable, "-c",
         "print([hash(i.to_bytes(4, 'little')) for i in range(5)])"],
        env={**os.environ, "PYTHONHASHSEED": "0"}, capture_output=True, text=True, check=True)
    if sys.version_info[:2] != (3, 11):
        pytest.skip("the oracle is CPython 3.11's default hash algorithm")
    expected = eval(oracle.stdout)  # noqa: S307 - our own subprocess output
    assert [hash(m) for m in MessageChannel.variants()] == expected
    assert [hash(m) for m in AuthorKind.variants()] == expected[:4]


def test_reduce_pickle_and_copy_return_the_shared_members():
    function, args = AuthorKind.User.__reduce__()
    assert function == chat.AuthorKind.from_id and args == (0,)
    assert pickle.loads(pickle.dumps(MessageChannel.Final)) is MessageChannel.Final
    assert copy.deepcopy(AuthorKind.Tool) is AuthorKind.Tool
    assert copy.copy(MessageChannel.Main) is MessageChannel.Main


def test_members_are_immutable_and_classes_final():
    with pytest.raises(AttributeError):
        AuthorKind.User.name = "x"
    with pytest.raises(AttributeError):
        del MessageChannel.Main.value
    with pytest.raises(AttributeError):
        AuthorKind.User.other = 1
    with pytest.raises(TypeError):
        type("Sub", (AuthorKind,), {})
    with pytest.raises(TypeError):
        [0, 1][AuthorKind.Model]  # no __index__


def test_class_definitions():
    for cls in (AuthorKind, MessageChannel):
        assert cls.__module__ == "ossel_renderers.chat"
        assert cls.__doc__ is None
    assert AuthorKind.from_id.__text_signature__ == "(id)"
    assert AuthorKind.from_str.__text_signature__ == "(name)"
    assert AuthorKind.variants.__text_signature__ == "()"
    assert AuthorKind.User.__reduce__.__text_signature__ == "($self)"
