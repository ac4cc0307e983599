"""The tokenizer classes of ossel_renderers.tokenizers.

The classes whose vocabulary is absent from the build (the build reports it at construction)
are skipped where a working tokenizer is needed and checked for the clear error otherwise.
"""

import base64
import os
import subprocess
import sys
import textwrap
import threading
import weakref
from pathlib import Path

import pytest

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import tokenizers

SUBCLASS_NAMES = [
    "O200kBaseChatTokenizer", "Qwen3Tokenizer", "Qwen35Tokenizer", "Nemotron3Tokenizer",
    "HarmonyTokenizer", "GlmTokenizer", "DeepSeekV3Tokenizer", "DeepSeekR1Tokenizer",
    "DeepSeekV31Tokenizer", "DeepSeekV4Tokenizer", "DeepSeekV41Tokenizer",
    "KimiK2ThinkingTokenizer", "KimiK2BaseTokenizer", "KimiK2InstructTokenizer",
    "KimiK25Tokenizer", "KimiK26Tokenizer",
]
# Built from the package's data file rather than from a vocabulary embedded in the module.
FROM_PACKAGE_DATA = {"O200kBaseChatTokenizer", "HarmonyTokenizer"}
PACKAGE_DIR = Path(ossel_renderers.__file__).parent
CORPUS_DIR = Path(__file__).resolve().parents[2].parent / "shared" / "corpus"

SAMPLE = (
    "Hello, world! The quick brown fox — 日本語のテキスト, 한국어, русский, 😀🙂 emoji.\n"
    "  indented\tcode(x) { return x**2; }\r\n<|im_end|> <think>literal</think> 12345\n"
)


def construct(name):
    """The tokenizer of class `name`, or a skip when its vocabulary is absent from the build."""
    try:
        return getattr(tokenizers, name)()
    except ValueError as error:
        if "absent from this build" in str(error):
            pytest.skip(str(error))
        raise


@pytest.fixture(params=SUBCLASS_NAMES)
def tokenizer(request):
    return construct(request.param)


def run_in_thread(function):
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: BLE001
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return outcome


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, check=False, **kwargs)


# ------------------------------------------------------------------------------ class facts


def test_base_class_facts():
    base = tokenizers.Tokenizer
    assert base is ext.Tokenizer
    assert base.__module__ == "ossel_renderers.tokenizers"
    assert base.__doc__ == (
        "Python tokenizer: text <-> token ids, plus special-token helpers.\n\n"
        "`subclass` lets each wheel expose a named subclass that supplies the encoder.")
    assert base.__text_signature__ is None
    with pytest.raises(TypeError):
        base()

    class Derived(base):  # subclassable, but still without a constructor
        pass

    with pytest.raises(TypeError):
        Derived()


@pytest.mark.parametrize("name", SUBCLASS_NAMES)
def test_subclass_facts(name):
    cls = getattr(tokenizers, name)
    assert cls.__module__ == "ossel_renderers.tokenizers"
    assert cls.__bases__ == (tokenizers.Tokenizer,)
    assert "any thread" in cls.__doc__  # the signature, then what it is for
    assert cls.__text_signature__ == "()"
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError, match=rf"^{name}.__new__\(\) takes 0 positional arguments"):
        cls(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'vocab'"):
        cls(vocab=1)


@pytest.mark.parametrize(
    "member, doc",
    [
        ("encode_ordinary",
         "Text -> token ids (ordinary): special-token text is encoded literally and no BOS/EOS is\n"
         "added. Matches `tiktoken.encode_ordinary`. Use `encode_special` for a control token."),
        ("decode",
         "Token ids -> text, lossy: bytes that aren't valid UTF-8 (e.g. a prefix splitting a\n"
         "multi-byte char) become `U+FFFD`, never raising. Matches `tiktoken.decode`."),
        ("decode_strict", "Like `decode`, but raises `ValueError` on invalid/incomplete UTF-8."),
        ("decode_bytes",
         "Token ids -> raw bytes, no UTF-8 handling. Matches `tiktoken.decode_bytes`."),
        ("encode_special",
         'One control token by its bare name (e.g. `"message_user"`). Raises if not a special.'),
        ("decode_special", "Special token id -> bare name, or `None` if not a special token."),
        ("is_special_token", None),
        ("special_tokens", 'Bare special-token names (e.g. `"message_user"`).'),
        ("all_special_tokens", 'Special tokens wrapped as literal text (e.g. `"<|message_user|>"`).'),
        ("eos_token", None),
        ("bos_token", None),
    ],
)
def test_member_docs(member, doc):
    assert getattr(tokenizers.Tokenizer, member).__doc__ == doc


def test_member_signatures():
    base = tokenizers.Tokenizer
    assert base.encode_ordinary.__text_signature__ == "($self, text)"
    assert base.decode_strict.__text_signature__ == "($self, token_ids)"
    assert base.decode_special.__text_signature__ == "($self, token_id)"
    assert base.special_tokens.__text_signature__ == "($self)"


def test_instances_have_no_weakref_or_dict():
    instance = construct("Qwen3Tokenizer")
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(AttributeError):
        instance.eos_token = "x"


@pytest.mark.parametrize("name", ["Qwen35Tokenizer", "GlmTokenizer"])
def test_absent_vocabulary_is_a_clear_error_every_time(name):
    cls = getattr(tokenizers, name)
    for _ in range(2):  # a failed build is not kept
        try:
            cls()
        except ValueError as error:
            assert str(error).startswith("NOT_FOUND: ")
            assert "absent from this build" in str(error)
        else:
            return  # the vocabulary is in this build


# ------------------------------------------------------------------------- shared tokenizers


@pytest.mark.parametrize(
    "first, second",
    [("KimiK2InstructTokenizer", "KimiK2BaseTokenizer"), ("KimiK26Tokenizer", "KimiK25Tokenizer")],
)
def test_kimi_aliases_encode_alike(first, second):
    a, b = construct(first), construct(second)
    texts = [SAMPLE, ""]
    if CORPUS_DIR.is_dir():
        texts.append((CORPUS_DIR / "mixed.txt").read_bytes()[:200_000].decode("utf-8", "ignore"))
    for text in texts:
        assert a.encode_ordinary(text) == b.encode_ordinary(text)
    assert a.special_tokens() == b.special_tokens()
    assert (a.eos_token, a.bos_token) == (b.eos_token, b.bos_token)


def test_o200k_chat_matches_tiktoken_on_the_same_rank_file():
    tiktoken = pytest.importorskip("tiktoken")
    ranks = {}
    for line in (PACKAGE_DIR / "data" / "o200k_base.tiktoken").read_bytes().splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    pattern = "|".join([
        r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
        r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
        r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
        r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
        r"\p{N}{1,3}", r" ?[^\s\p{L}\p{N}]+[\r\n/]*", r"\s*[\r\n]+", r"\s+(?!\S)", r"\s+",
    ])
    peer = tiktoken.Encoding("o200k_peer", pat_str=pattern, mergeable_ranks=ranks,
                             special_tokens={})
    ours = construct("O200kBaseChatTokenizer")
    harmony = construct("HarmonyTokenizer")
    texts = [SAMPLE, "", " " * 1000, "a" * 5000]
    if CORPUS_DIR.is_dir():
        texts += [path.read_text("utf-8")[:100_000] for path in sorted(CORPUS_DIR.glob("*.txt"))]
    for text in texts:
        expected = peer.encode_ordinary(text)
        assert ours.encode_ordinary(text) == expected
        assert harmony.encode_ordinary(text) == expected
        assert ours.decode(expected) == peer.decode(expected)


# ------------------------------------------------------------------------ encode and decode


def test_round_trip_and_literal_special_text(tokenizer):
    ids = tokenizer.encode_ordinary(SAMPLE)
    assert type(ids) is list and all(type(i) is int and i >= 0 for i in ids)
    assert not any(tokenizer.is_special_token(i) for i in ids)  # "<|im_end|>" stays text
    assert tokenizer.decode(ids) == SAMPLE
    assert tokenizer.decode_strict(ids) == SAMPLE
    assert tokenizer.decode_bytes(ids) == SAMPLE.encode("utf-8")
    assert tokenizer.encode_ordinary("") == []
    assert tokenizer.decode([]) == ""
    assert tokenizer.decode_bytes([]) == b""


def test_long_inputs_round_trip(tokenizer):
    # Long enough that the work runs with the GIL released.
    text = SAMPLE * 200
    ids = tokenizer.encode_ordinary(text)
    assert len(ids) > 1000
    assert tokenizer.decode(ids) == text
    assert tokenizer.decode_bytes(tuple(ids)) == text.encode("utf-8")


def test_decode_is_lossy_where_decode_strict_raises(tokenizer):
    ids = tokenizer.encode_ordinary("😀 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 日本語 ä")
    split = 0
    for end in range(len(ids) + 1):
        raw = tokenizer.decode_bytes(ids[:end])
        try:
            expected = raw.decode("utf-8")
        except UnicodeDecodeError:
            split += 1
            assert tokenizer.decode(ids[:end]) == raw.decode("utf-8", "replace")
            with pytest.raises(ValueError) as caught:
                tokenizer.decode_strict(ids[:end])
            assert caught.value.args == ("Invalid UTF-8",)
        else:
            assert tokenizer.decode(ids[:end]) == expected
            assert tokenizer.decode_strict(ids[:end]) == expected
    assert split > 0  # some prefix ends inside a character


def test_decode_of_an_id_without_bytes_raises(tokenizer):
    with pytest.raises(ValueError, match="^Decoding failed: "):
        tokenizer.decode([4_000_000_000])
    with pytest.raises(ValueError, match="^Decoding failed: "):
        tokenizer.decode_bytes([0, 4_000_000_000])


# ---------------------------------------------------------------------------- special tokens


def wrapped(name):
    if name and name[0] == "<" and name[-1] == ">":
        return name
    return f"<|{name}|>"


def test_special_tokens_round_trip(tokenizer):
    names = tokenizer.special_tokens()
    assert names and len(set(names)) == len(names)
    assert tokenizer.all_special_tokens == [wrapped(name) for name in names]
    for name in names:
        token_id = tokenizer.encode_special(name)
        assert tokenizer.decode_special(token_id) == name
        assert tokenizer.is_special_token(token_id) is True
    assert tokenizer.eos_token in names
    assert tokenizer.bos_token == "" or tokenizer.bos_token in names
    ordinary = tokenizer.encode_ordinary("hello")[0]
    assert tokenizer.decode_special(ordinary) is None
    assert tokenizer.is_special_token(ordinary) is False


@pytest.mark.parametrize(
    "name, bare, wrapped_form",
    [
        ("Qwen3Tokenizer", "im_end", "<|im_end|>"),
        ("Qwen3Tokenizer", "<tool_call>", "<tool_call>"),
        ("Nemotron3Tokenizer", "<s>", "<s>"),
        ("KimiK2ThinkingTokenizer", "[EOS]", "<|[EOS]|>"),
        ("DeepSeekV41Tokenizer", "<dsml:", "<|<dsml:|>"),  # begins with "<" only
        ("O200kBaseChatTokenizer", "message_user", "<|message_user|>"),
    ],
)
def test_all_special_tokens_wrapping(name, bare, wrapped_form):
    tokenizer = construct(name)
    position = tokenizer.special_tokens().index(bare)
    assert tokenizer.all_special_tokens[position] == wrapped_form


@pytest.mark.parametrize(
    "name, unknown",
    [
        ("O200kBaseChatTokenizer", "<|endoftext|>"),  # full spellings are no bare names here
        ("Qwen3Tokenizer", "<|im_end |>"),
        ("Qwen3Tokenizer", ""),
        ("O200kBaseChatTokenizer", "message_users"),
        ("HarmonyTokenizer", "ünknown ✓"),
        ("KimiK25Tokenizer", "EOS"),
        ("DeepSeekV3Tokenizer", "x" * 300),
    ],
)
def test_encode_special_of_an_unknown_name(name, unknown):
    tokenizer = construct(name)
    with pytest.raises(ValueError) as caught:
        tokenizer.encode_special(unknown)
    assert caught.value.args == ("Special token not found: " + unknown,)


# -------------------------------------------------------------------------------- arguments


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda t: t.encode_ordinary(b"x"), TypeError, "'bytes' object is not an instance of 'str'"),
        (lambda t: t.encode_ordinary(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda t: t.encode_ordinary("\ud800"), UnicodeEncodeError, None),
        (lambda t: t.encode_special(1), TypeError, "'int' object is not an instance of 'str'"),
        (lambda t: t.decode("abc"), TypeError, "Can't extract `str` to `list`"),
        (lambda t: t.decode(5), TypeError, "'int' object is not an instance of 'Sequence'"),
        (lambda t: t.decode({1, 2}), TypeError, "'set' object is not an instance of 'Sequence'"),
        (lambda t: t.decode_bytes([1, -1]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda t: t.decode_strict([2**32]), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda t: t.decode([1, 2**70]), OverflowError, None),
        (lambda t: t.decode([1.0]), TypeError, None),
        (lambda t: t.decode((1, "2")), TypeError, None),
        (lambda t: t.decode_special(2**32), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda t: t.is_special_token(-1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda t: t.is_special_token("1"), TypeError, None),
        (lambda t: t.encode_ordinary(), TypeError,
         "Tokenizer.encode_ordinary() missing 1 required positional argument: 'text'"),
        (lambda t: t.decode([1], [2]), TypeError,
         "Tokenizer.decode() takes 1 positional arguments but 2 were given"),
        (lambda t: t.decode_special(token=1), TypeError,
         "Tokenizer.decode_special() got an unexpected keyword argument 'token'"),
        (lambda t: t.special_tokens(1), TypeError, None),
    ],
)
def test_argument_refusals(call, error, message):
    tokenizer = construct("Qwen3Tokenizer")
    with pytest.raises(error) as caught:
        call(tokenizer)
    if message is not None:
        assert str(caught.value) == message


def test_refused_argument_is_named_in_a_note():
    if sys.version_info < (3, 11):
        pytest.skip("exception notes need Python 3.11")
    tokenizer = construct("Qwen3Tokenizer")
    for call, parameter in [
        (lambda: tokenizer.encode_ordinary(b"x"), "text"),
        (lambda: tokenizer.decode([0, -1]), "token_ids"),
        (lambda: tokenizer.decode_special(None), "token_id"),
    ]:
        with pytest.raises((TypeError, OverflowError)) as caught:
            call()
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_accepted_argument_forms():
    np = pytest.importorskip("numpy")
    tokenizer = construct("Qwen3Tokenizer")
    ids = tokenizer.encode_ordinary(SAMPLE)
    for form in [tuple(ids), range(0), np.array(ids, dtype=np.uint32),
                 np.array(ids, dtype=np.int64), [np.int64(i) for i in ids],
                 [IndexLike(i) for i in ids]]:
        expected = SAMPLE if len(form) else ""
        assert tokenizer.decode(form) == expected
    assert tokenizer.decode([True]) == tokenizer.decode([1])
    assert tokenizer.encode_ordinary(text="ab") == tokenizer.encode_ordinary("ab")
    assert tokenizer.decode_special(token_id=np.uint32(tokenizer.encode_special("im_end"))) == "im_end"

    class Text(str):
        pass

    assert tokenizer.encode_ordinary(Text("ab")) == tokenizer.encode_ordinary("ab")


def test_list_mutated_by_element_conversion():
    tokenizer = construct("Qwen3Tokenizer")
    ids = tokenizer.encode_ordinary("hello world again")
    target = list(ids)

    class Shrinking:
        def __index__(self):
            del target[1:]  # drops every later element, and this one, from the list
            return ids[0]

    target[0] = Shrinking()
    assert tokenizer.decode(target) == tokenizer.decode(ids[:1])


# --------------------------------------------------------------------------------- threads


def test_tokenizer_is_usable_and_freeable_on_any_thread():
    tokenizer = construct("KimiK25Tokenizer")
    expected = tokenizer.encode_ordinary(SAMPLE)
    outcome = run_in_thread(lambda: (tokenizer.encode_ordinary(SAMPLE), tokenizer.eos_token,
                                     tokenizer.all_special_tokens[:2]))
    assert outcome["value"] == (expected, tokenizer.eos_token, tokenizer.all_special_tokens[:2])

    made = run_in_thread(lambda: construct("O200kBaseChatTokenizer"))["value"]
    assert made.decode(made.encode_ordinary(SAMPLE)) == SAMPLE
    holder = [made]
    del made
    assert "error" not in run_in_thread(holder.clear)  # freed on another thread, no report


def test_concurrent_long_encodes_agree():
    tokenizer = construct("HarmonyTokenizer")
    texts = [SAMPLE * (50 + k) for k in range(8)]
    expected = [tokenizer.encode_ordinary(text) for text in texts]
    results = [None] * len(texts)

    def work(k):
        for _ in range(5):
            ids = tokenizer.encode_ordinary(texts[k])
            results[k] = (ids, tokenizer.decode(ids))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [(ids, text) for ids, text in zip(expected, texts)]


def test_concurrent_first_construction_in_a_fresh_process():
    # Many threads ask for tokenizers nobody has built yet: one builds, the others wait without
    # holding the GIL, and all end up sharing one tokenizer.
    result = run_python("""
        import threading
        from ossel_renderers import tokenizers
        names = ["HarmonyTokenizer", "O200kBaseChatTokenizer", "KimiK2BaseTokenizer",
                 "KimiK2InstructTokenizer", "Qwen3Tokenizer", "DeepSeekV3Tokenizer"]
        barrier = threading.Barrier(12)
        made = []
        def work(name):
            barrier.wait()
            made.append((name, getattr(tokenizers, name)().encode_ordinary("hello world")))
        threads = [threading.Thread(target=work, args=(names[k % 6],)) for k in range(12)]
        for t in threads: t.start()
        for t in threads: t.join()
        for name in names:
            results = {tuple(ids) for n, ids in made if n == name}
            assert len(results) == 1, (name, results)
        print(len(made))
    """, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "12"


# ------------------------------------------------------------------------ package data file


def test_data_file_read_failures_are_not_kept(tmp_path):
    # A copy of the package without its data folder: the two tokenizers built from the data file
    # raise the interpreter's error on every call, the others keep working, and once the file
    # is there the next call succeeds.
    package = tmp_path / "ossel_renderers"
    package.mkdir()
    for entry in PACKAGE_DIR.iterdir():
        if entry.name not in {"data", "__pycache__"}:
            (package / entry.name).symlink_to(entry)
    data_file = PACKAGE_DIR / "data" / "o200k_base.tiktoken"
    code = f"""
        import importlib.resources, os, shutil
        import ossel_renderers
        from ossel_renderers import tokenizers
        assert ossel_renderers.__file__.startswith({str(tmp_path)!r})
        data = os.path.join(os.path.dirname(ossel_renderers.__file__), "data")

        def outcome(name):
            try:
                getattr(tokenizers, name)()
            except Exception as error:
                return f"{{type(error).__name__}}: {{error}}"
            return "ok"

        for _ in range(2):
            print(outcome("HarmonyTokenizer").split(":")[0], outcome("O200kBaseChatTokenizer").split(":")[0])
        for name in {[n for n in SUBCLASS_NAMES if n not in FROM_PACKAGE_DATA]!r}:
            result = outcome(name)
            assert result == "ok" or "absent from this build" in result, (name, result)

        os.mkdir(data)
        with open(os.path.join(data, "o200k_base.tiktoken"), "wb") as f:
            f.write(b"\\xff\\xfe not utf-8\\n")
        print(outcome("HarmonyTokenizer").split(":")[0])
        with open(os.path.join(data, "o200k_base.tiktoken"), "w") as f:
            f.write("not base64 at all\\n")
        print(outcome("O200kBaseChatTokenizer").split(":")[0])

        files = importlib.resources.files
        class Path:
            def joinpath(self, name): return self
            def read_text(self, encoding): return b"bytes"
        importlib.resources.files = lambda package: Path()
        print(outcome("HarmonyTokenizer"))
        importlib.resources.files = files

        shutil.copyfile({str(data_file)!r}, os.path.join(data, "o200k_base.tiktoken"))
        print(outcome("HarmonyTokenizer"), outcome("O200kBaseChatTokenizer"))
        print(tokenizers.HarmonyTokenizer().encode_ordinary("hello world"))
    """
    result = run_python(code, env={**os.environ, "PYTHONPATH": str(tmp_path)}, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["FileNotFoundError FileNotFoundError"] * 2
    assert lines[2] == "UnicodeDecodeError"
    assert lines[3] == "ValueError"
    assert lines[4] == "TypeError: 'bytes' object is not an instance of 'str'"
    assert lines[5] == "ok ok"
    assert lines[6] == "[24912, 2375]"


def test_request_during_the_read_on_the_same_thread_is_refused_not_deadlocked():
    # The read runs Python code; if that code asks for the tokenizer being built, waiting for
    # our own build would never end, so that inner request fails and the outer one completes.
    result = run_python("""
        import importlib.resources
        from ossel_renderers import tokenizers
        files = importlib.resources.files
        inner = []

        class Path:
            def __init__(self, path): self.path = path
            def joinpath(self, name): return Path(self.path.joinpath(name))
            def read_text(self, encoding):
                try:
                    tokenizers.HarmonyTokenizer()
                except RuntimeError as error:
                    inner.append(str(error))
                return self.path.read_text(encoding)

        importlib.resources.files = lambda package: Path(files(package))
        print(tokenizers.HarmonyTokenizer().encode_ordinary("hello world"))
        print(inner)
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[24912, 2375]",
        "['the o200k vocabulary was requested again while it is being read']",
    ]
