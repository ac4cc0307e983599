"""Whole corpus files encode to the same ids as tiktoken built from the same rank file and pattern.

Both sides see identical inputs: the Qwen3 and Qwen3.5 tokenizers bring text to NFC before
encoding, so the peer is handed the NFC form of the text. GLM, Qwen3.5 and Nemotron 3 hold tokens
that the byte-pair merge never forms, or forms from a higher-ranked token; their ids show whether
the engine's backtracking search stays with the merge.
"""

import base64
import gzip
import unicodedata
from pathlib import Path

import pytest

import ossel_renderers
from ossel_renderers import tokenizers

tiktoken = pytest.importorskip("tiktoken")

SHARED_DIR = Path(__file__).resolve().parents[2].parent / "shared"
CORPUS_FILES = sorted((SHARED_DIR / "corpus").glob("*.txt"))
PACKAGE_DATA = Path(ossel_renderers.__file__).parent / "data"

O200K_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
QWEN3_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)

QWEN35_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
    r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
GLM_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
NEMOTRON3_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)

VOCAB_DIR = SHARED_DIR / "vocab"
# class name, rank file, split pattern, whether the tokenizer encodes the NFC form of the text
VOCABULARIES = [
    ("O200kBaseChatTokenizer", PACKAGE_DATA / "o200k_base.tiktoken", O200K_PATTERN, False),
    ("Qwen3Tokenizer", VOCAB_DIR / "qwen3.tiktoken", QWEN3_PATTERN, True),
    ("Qwen35Tokenizer", VOCAB_DIR / "qwen35.tiktoken.gz", QWEN35_PATTERN, True),
    ("GlmTokenizer", VOCAB_DIR / "glm.tiktoken", GLM_PATTERN, False),
    ("Nemotron3Tokenizer", VOCAB_DIR / "nemotron3.tiktoken", NEMOTRON3_PATTERN, False),
]

_peers = {}


def read_ranks(rank_file):
    """The token bytes to rank map of a tiktoken rank file (gzip-compressed when it ends .gz)."""
    data = rank_file.read_bytes()
    if rank_file.suffix == ".gz":
        data = gzip.decompress(data)
    ranks = {}
    for line in data.splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def peer_for(name, rank_file, pattern):
    if name not in _peers:
        if not rank_file.is_file():
            pytest.skip(f"no rank file at {rank_file}")
        _peers[name] = tiktoken.Encoding(f"{name}_peer", pat_str=pattern,
                                         mergeable_ranks=read_ranks(rank_file), special_tokens={})
    return _peers[name]


def ours(name):
    cls = getattr(tokenizers, name, None)
    if cls is None:
        pytest.skip(f"{name} is not in this build")
    try:
        return cls()
    except ValueError as error:
        if "absent from this build" in str(error):
            pytest.skip(str(error))
        raise


@pytest.mark.skipif(not CORPUS_FILES, reason=f"no corpus at {SHARED_DIR / 'corpus'}")
@pytest.mark.parametrize("path", CORPUS_FILES, ids=lambda path: path.name)
@pytest.mark.parametrize("name, rank_file, pattern, nfc", VOCABULARIES,
                         ids=[row[0] for row in VOCABULARIES])
def test_corpus_file_ids_equal_tiktoken(name, rank_file, pattern, nfc, path):
    tokenizer = ours(name)
    peer = peer_for(name, rank_file, pattern)
    text = path.read_text("utf-8")
    expected = peer.encode_ordinary(unicodedata.normalize("NFC", text) if nfc else text)
    ids = list(tokenizer.encode_ordinary(text))
    if ids != expected:
        first = next((i for i, (a, b) in enumerate(zip(ids, expected)) if a != b),
                     min(len(ids), len(expected)))
        pytest.fail(f"{path.name}: first difference at token {first}: "
                    f"{ids[first:first + 5]} != {expected[first:first + 5]} "
                    f"({len(ids)} against {len(expected)} tokens)")
