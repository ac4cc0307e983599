"""The hand-written split scanners give the pieces of their patterns as run by the `regex` module.

The o200k, Qwen3, Qwen3.5, GLM, Nemotron 3, Kimi and DeepSeek tokenizers pre-tokenize with one
scanner parameterised by their patterns' alternatives (DeepSeek's three stages each cut every
piece the previous ones left into matches and the runs between them), on character classes generated for the Unicode
version of the `regex` module. Pieces are compared through ids: the reference splits the text
with `regex` and encodes each piece whole with tiktoken (same ranks), so equal ids mean equal
pieces. Texts: the corpus, and random text mixing every class the patterns tell apart,
characters assigned after Unicode 14 included.
"""

import json
import random
import sys
import unicodedata
from pathlib import Path

import pytest

from ossel_renderers import tokenizers

tiktoken = pytest.importorskip("tiktoken")
regex = pytest.importorskip("regex")
unicodedata2 = pytest.importorskip("unicodedata2")

# The corpus, the rank-file reader and the rows (class name, rank file, pattern, NFC) of the
# tiktoken comparison.
from test_encoding_matches_tiktoken import (  # noqa: E402
    CORPUS_FILES, read_ranks, VOCAB_DIR, VOCABULARIES)

# The benchmark's plain staged splitter (one pattern: one stage).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from tokenize_vs_peers import staged_split  # noqa: E402

# Kimi's letter classes are class intersections, which the regex module reads in its V1 mode.
KIMI_PATTERN = (
    r"[\p{Han}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
# DeepSeek's stages, in order (a list where the others have one pattern).
DEEPSEEK_STAGES_FILE = VOCAB_DIR / "deepseek_split_patterns.json"
DEEPSEEK_STAGES = (json.loads(DEEPSEEK_STAGES_FILE.read_bytes())["v3"]
                   if DEEPSEEK_STAGES_FILE.is_file() else [])
FAMILIES = VOCABULARIES + [
    ("KimiK2BaseTokenizer", VOCAB_DIR / "kimi.tiktoken.gz", KIMI_PATTERN, False),
    ("DeepSeekV3Tokenizer", VOCAB_DIR / "deepseek.tiktoken.gz", DEEPSEEK_STAGES, False),
]

_references = {}


class Reference:
    def __init__(self, name, rank_file, pattern):
        # Each piece is encoded whole: the peer's own pattern takes any text as one piece.
        self.whole = tiktoken.Encoding(f"{name}_whole", pat_str=r"(?s).+",
                                       mergeable_ranks=read_ranks(rank_file), special_tokens={})
        patterns = pattern if isinstance(pattern, list) else [pattern]
        self.stages = [regex.compile(p, regex.V1 if "&&" in p else 0) for p in patterns]

    def encode(self, text):
        ids = []
        for piece in staged_split(self.stages, text):
            ids += self.whole.encode_ordinary(piece)
        return ids


def setup(name, rank_file, pattern):
    if not rank_file.is_file() or not pattern:
        pytest.skip(f"no rank file at {rank_file}")
    if name not in _references:
        _references[name] = (getattr(tokenizers, name)(), Reference(name, rank_file, pattern))
    return _references[name]


def newer_than_unicode_14():
    """Letters, marks, numbers and symbols assigned after Unicode 14 (Python 3.11's tables)."""
    assert unicodedata.unidata_version.startswith("14.")
    found = [chr(cp) for cp in range(0x110000)
             if not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) == "Cn"
             and unicodedata2.category(chr(cp)) != "Cn"]
    assert len(found) > 5000
    return found


def random_texts(count, seed):
    rng = random.Random(seed)
    newer = newer_than_unicode_14()
    pools = [
        list("abcXYZ"), list("0123456789"), list(" \t"), ["\r", "\n", "\r\n"],
        list("'sStTmMdDlLrReEvV"), ["'s", "'LL", "'ve", "'\u017f"], list("!?.,/-_()\"#"),
        ["\u0301", "\u0308", "\u0903"], ["\u65e5", "\u672c", "\u4e2d"], list("\u0416\u0436"),
        # Han that is not a letter: a radical (So), U+3007 (Nl), U+3005 (Lm), U+16FF0 (Mc).
        ["\u2e80", "\u3007", "\u3005", "\U00016ff0", "\u30a2"],
        ["\u01c5", "\u02b0", "\u2167", "\u00b2", "\u00a0", "\u3000", "\u2029", "\u0085"],
        newer, ["\U0001F600", "\u200d", "\ufe0f"],
        # Symbols, Kana, controls and a format character: DeepSeek's stages tell them apart.
        ["$", "+", "^", "`", "|", "\u00a9", "\u3041", "\u30fc", "\x00", "\x07", "\u00ad"],
    ]
    texts = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 120)):
            pool = rng.choice(pools)
            parts.append("".join(rng.choice(pool) for _ in range(rng.randint(1, 4))))
        texts.append("".join(parts))
    return texts


def check(tokenizer, reference, text, nfc, label):
    if nfc:
        text = unicodedata.normalize("NFC", text)
    ids = list(tokenizer.encode_ordinary(text))
    expected = reference.encode(text)
    if ids != expected:
        first = next((i for i, (a, b) in enumerate(zip(ids, expected)) if a != b),
                     min(len(ids), len(expected)))
        pytest.fail(f"{label}: first difference at id {first}: {ids[first:first + 4]} != "
                    f"{expected[first:first + 4]} in {text!r:.300}")


@pytest.mark.parametrize("name, rank_file, pattern, nfc", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_random_text_splits_like_regex(name, rank_file, pattern, nfc):
    tokenizer, reference = setup(name, rank_file, pattern)
    for k, text in enumerate(random_texts(150, seed=sum(map(ord, name)))):
        check(tokenizer, reference, text, nfc, f"random text {k}")


@pytest.mark.skipif(not CORPUS_FILES, reason="no corpus")
@pytest.mark.parametrize("name, rank_file, pattern, nfc", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_corpus_splits_like_regex(name, rank_file, pattern, nfc):
    tokenizer, reference = setup(name, rank_file, pattern)
    for path in CORPUS_FILES:
        check(tokenizer, reference, path.read_text("utf-8"), nfc, path.name)
