#!/usr/bin/env python3
"""Encode every corpus file with this library's tokenizers and with a peer, side by side.

All sides are built from the same rank file, split pattern and special tokens. For each file
the script checks that the ids are identical and prints the single-thread throughput of each side
and our ratio over each peer; the last line gives the totals over the whole corpus.

    .venv/bin/python bench/tokenize_vs_peers.py --vocab o200k
    .venv/bin/python bench/tokenize_vs_peers.py --vocab qwen3
    .venv/bin/python bench/tokenize_vs_peers.py --vocab qwen35
    .venv/bin/python bench/tokenize_vs_peers.py --vocab glm
    .venv/bin/python bench/tokenize_vs_peers.py --vocab nemotron3
    .venv/bin/python bench/tokenize_vs_peers.py --vocab kimi
    .venv/bin/python bench/tokenize_vs_peers.py --vocab deepseek
    .venv/bin/python bench/tokenize_vs_peers.py --build-times
    PYTHONPATH=python .venv/bin/python bench/tokenize_vs_peers.py --vocab o200k --threads

The peer is tiktoken, except for DeepSeek, whose staged pre-tokenizer tiktoken cannot express:
there the peer is a straightforward reference written here (three `regex` patterns applied one
after another, each piece then encoded whole by tiktoken) and the comparison is a correctness
check first. o200k and qwen3 run on a bare engine (bench/encode_file); qwen35, glm, nemotron3,
kimi and deepseek run the family tokenizers built from the embedded vocabularies
(bench/family_encode). Qwen3.5 brings text to NFC before encoding; tiktoken is handed the NFC
form, made outside its timing (es, ja, ko and mixed are not NFC as they stand, so ours pays for
normalising them and tiktoken does not).
Both commands are built with the tree (cmake --build <dir> --target encode_file family_encode).
Timing is the best of --repeat runs of one encode call over the whole file.

The second peer is Hugging Face `tokenizers` where it is importable (--no-hf leaves it out): the
byte-level BPE a `tokenizer.json` describes, built here from the same ranks. Its vocabulary is
the ranks under the GPT-2 byte-to-character map; each token's merge is the pair of parts that
the byte-pair merge of the token's own bytes reaches just before it would form the token (the
pairs a rank-ordered merge joins, so the merge list in rank order reproduces it, tokens built
from a higher-ranked part included); `ignore_merges` looks a whole piece up first as tiktoken
does. The pre-tokenizer is a `Split` (isolated) on the family's pattern, DeepSeek's one Split per
stage, then `ByteLevel` without its own regex; Qwen3.5 has the NFC normaliser, so this peer is
handed the file as it is and normalises it as ours does. Special tokens are added tokens with
their ids, matched as plain text (`encode_special_tokens`), as encode_ordinary does. Timing is
the best of --repeat single `encode` calls over the whole file (`add_special_tokens=False`,
TOKENIZERS_PARALLELISM=false); its word cache stays warm across the repeats.

--threads prints the thread-scaling rows instead: `encode_ordinary` of the Python class of the
vocabulary and of tiktoken, and `encode` of the Hugging Face peer (its ids list taken, as the
others return a list of ints), called from 1, 2, 4 and 8 Python threads at once, each thread on
texts of its own, once with 64 KB documents and once with whole texts of about 4 MB. Every thread
does the same work, so perfect scaling is throughput times the thread count; the rows give the
throughput and its multiple of the one-thread row, every side measured in the same run.

Where ids differ, the script says why:
- qwen35, glm, nemotron3: these vocabularies hold tokens that the byte-pair merge never forms,
  or forms from a higher-ranked token; the script counts them. The engine's backtracking search
  leaves the first out and refuses pieces holding the second, so ids must still be identical.
DeepSeek's stages run on the split scanner, whose character classes follow the `regex` module's
Unicode version: its ids must be identical too.
- The Hugging Face peer: where its ids differ from ours on a file, the row says so and a line
  after the table says where. For Qwen3.5 that is where its NFC normaliser and Python's part:
  the normaliser's tables give no combining class to some marks (U+1DF9 and U+1ABF among them),
  so it leaves them unordered and gives one id more on mixed.txt. Such a file still counts in its
  totals, which say how many files differ; only ours against tiktoken sets the exit status.
"""

from __future__ import annotations

import argparse
import base64
import gzip
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import tiktoken

from bench_timing import best_seconds

ROOT = Path(__file__).resolve().parent.parent
SHARED = ROOT.parent / "shared"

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
NEMOTRON3_PATTERN = (
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*"
    r"|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
KIMI_PATTERN = (
    r"[\p{Han}]+"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]+"
    r"[\p{Ll}\p{Lm}\p{Lo}\p{M}&&[^\p{Han}]]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?"
    r"|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
# The engine sees each piece of DeepSeek's staged splitter whole.
WHOLE_PIECE_PATTERN = r"(?s).+"

O200K_CHAT_NAMES = {
    200000: "message_user", 200001: "message_model", 200002: "message_system",
    200003: "message_tool", 200004: "content_text", 200005: "content_image",
    200006: "content_model_end_sampling", 200008: "content_thinking", 200010: "end_message",
    200020: "content_audio_input", 200022: "content_tool_error", 200023: "audio",
    200024: "content_xml", 200028: "begin_of_text", 200043: "audio_end",
    200049: "content_invoke_tool_json", 200057: "content_invoke_tool_text",
}
QWEN35_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}"
    r"| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
GLM_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}"
    r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
QWEN3_SPECIALS = [
    "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>",
    "<|object_ref_end|>", "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>",
    "<|vision_start|>", "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>",
    "<tool_call>", "</tool_call>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
    "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>", "<tool_response>", "</tool_response>",
    "<think>", "</think>",
]
QWEN35_EXTRA_SPECIALS = [
    "<|audio_start|>", "<|audio_end|>", "<tts_pad>", "<tts_text_bos>", "<tts_text_eod>",
    "<tts_text_bos_single>", "<|audio_pad|>",
]
GLM_SPECIALS = [
    "<|endoftext|>", "[MASK]", "[gMASK]", "[sMASK]", "<sop>", "<eop>", "<|system|>", "<|user|>",
    "<|assistant|>", "<|observation|>", "<|begin_of_image|>", "<|end_of_image|>",
    "<|begin_of_video|>", "<|end_of_video|>", "<|begin_of_audio|>", "<|end_of_audio|>",
    "<|begin_of_transcription|>", "<|end_of_transcription|>", "<|code_prefix|>",
    "<|code_middle|>", "<|code_suffix|>", "<think>", "</think>", "<tool_call>", "</tool_call>",
    "<tool_response>", "</tool_response>", "<arg_key>", "</arg_key>", "<arg_value>",
    "</arg_value>", "/nothink", "<|begin_of_box|>", "<|end_of_box|>", "<|image|>", "<|video|>",
]
NEMOTRON3_NAMED = [
    "<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]",
    "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "<|im_start|>", "<|im_end|>",
    "<think>", "</think>", "<tool_call>", "</tool_call>", "<tool_response>", "</tool_response>",
]


def o200k_specials(vocab_dir: Path) -> dict[str, int]:
    specials = {"<|unused|>": 199998, "<|endoftext|>": 199999}
    for i in range(200000, 200058):
        specials[f"<|{O200K_CHAT_NAMES.get(i, f'unused_{i}')}|>"] = i
    return specials


def qwen3_specials(vocab_dir: Path) -> dict[str, int]:
    return {s: 151643 + k for k, s in enumerate(QWEN3_SPECIALS)}


def qwen35_specials(vocab_dir: Path) -> dict[str, int]:
    return {s: 248044 + k for k, s in enumerate(QWEN3_SPECIALS + QWEN35_EXTRA_SPECIALS)}


def glm_specials(vocab_dir: Path) -> dict[str, int]:
    return {s: 154820 + k for k, s in enumerate(GLM_SPECIALS)}


def nemotron3_specials(vocab_dir: Path) -> dict[str, int]:
    return {(NEMOTRON3_NAMED[i] if i < len(NEMOTRON3_NAMED) else f"<SPECIAL_{i}>"): i
            for i in range(1000)}


def kimi_specials(vocab_dir: Path) -> dict[str, int]:
    names = json.loads((vocab_dir / "kimi_special_tokens.json").read_bytes())
    named = {int(k): v for k, v in names["variants"]["k2_base"].items()}
    return {named.get(163584 + i, f"<|reserved_token_{i}|>"): 163584 + i for i in range(256)}


def deepseek_specials(vocab_dir: Path) -> dict[str, int]:
    # encode_ordinary never looks at them; kept so the peer holds the same vocabulary.
    lists = json.loads((vocab_dir / "deepseek_special_tokens.json").read_bytes())
    return {entry["content"]: entry["id"] for entry in lists["v3"]}


@dataclass
class Vocab:
    file_name: str
    pattern: str
    specials: Callable[[Path], dict[str, int]]
    family: str | None = None  # family_encode's tokenizer name; None: a bare engine via encode_file
    staged: bool = False  # DeepSeek: the peer is the staged-split reference
    nfc: bool = False  # the tokenizer encodes the NFC form of the text
    python_class: str = ""  # the class of ossel_renderers.tokenizers (--threads)


VOCABS = {
    "o200k": Vocab("o200k_base.tiktoken", O200K_PATTERN, o200k_specials,
                   python_class="O200kBaseChatTokenizer"),
    "qwen3": Vocab("qwen3.tiktoken", QWEN3_PATTERN, qwen3_specials, python_class="Qwen3Tokenizer"),
    "qwen35": Vocab("qwen35.tiktoken.gz", QWEN35_PATTERN, qwen35_specials, "qwen35", nfc=True,
                    python_class="Qwen35Tokenizer"),
    "glm": Vocab("glm.tiktoken", GLM_PATTERN, glm_specials, "glm", python_class="GlmTokenizer"),
    "nemotron3": Vocab("nemotron3.tiktoken", NEMOTRON3_PATTERN, nemotron3_specials, "nemotron3",
                       python_class="Nemotron3Tokenizer"),
    "kimi": Vocab("kimi.tiktoken.gz", KIMI_PATTERN, kimi_specials, "kimi_k2_base",
                  python_class="KimiK2BaseTokenizer"),
    "deepseek": Vocab("deepseek.tiktoken.gz", WHOLE_PIECE_PATTERN, deepseek_specials,
                      "deepseek_v3", staged=True, python_class="DeepSeekV3Tokenizer"),
}


def load_ranks(path: Path) -> dict[bytes, int]:
    data = path.read_bytes()
    if path.suffix == ".gz":
        data = gzip.decompress(data)
    ranks = {}
    for line in data.splitlines():
        if line:
            token, rank = line.split()[:2]
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def find_command(name: str, explicit: str | None) -> Path:
    if explicit:
        return Path(explicit)
    builds = list(ROOT.glob(f"build*/bench/{name}"))
    if builds:
        return max(builds, key=lambda path: path.stat().st_mtime)  # the freshest build
    sys.exit(f"bench/{name} not found; build the {name} target or pass its path")


def staged_split(stages, text: str) -> list[str]:
    """Each stage (a compiled `regex` pattern) cuts every piece into its matches and the runs
    between them."""
    pieces = [text]
    for stage in stages:
        cut = []
        for piece in pieces:
            end = 0
            for match in stage.finditer(piece):
                if match.start() > end:
                    cut.append(piece[end:match.start()])
                cut.append(match.group())
                end = match.end()
            if end < len(piece):
                cut.append(piece[end:])
        pieces = cut
    return pieces


class StagedSplitReference:
    """DeepSeek's pre-tokenizer, written plainly: each stage cuts every piece into its matches
    and the gaps between them; the final pieces are encoded whole."""

    def __init__(self, vocab_dir: Path, peer: tiktoken.Encoding):
        import regex

        patterns = json.loads((vocab_dir / "deepseek_split_patterns.json").read_bytes())["v3"]
        self.stages = [regex.compile(p) for p in patterns]
        self.peer = peer

    def split(self, text: str) -> list[str]:
        return staged_split(self.stages, text)

    def encode_ordinary(self, text: str) -> list[int]:
        ids = []
        for piece in self.split(text):
            ids += self.peer.encode_ordinary(piece)
        return ids


def run_ours(vocab: Vocab, args, files: list[Path], tmp: Path, merge: str | None = None):
    """Runs the C++ side; returns (build lines, per-file lines, per-file ids)."""
    ids_path = tmp / "ids.txt"
    vocab_path = Path(args.vocab_dir) / vocab.file_name
    if vocab.family is None:
        cmd = [str(find_command("encode_file", args.encoder)), "--vocab", str(vocab_path)]
        cmd += ["--o200k-chat"] if args.vocab == "o200k" else ["--pattern", vocab.pattern]
    else:
        cmd = [str(find_command("family_encode", args.family_encoder)), "--family",
               vocab.family]
        if merge:
            cmd += ["--merge", merge]
    cmd += ["--repeat", str(args.repeat), "--ids-out", str(ids_path)]
    run = subprocess.run(cmd + [str(p) for p in files], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {run.stderr}")
    lines = run.stdout.splitlines()
    return ([l for l in lines if l.startswith("#")], [l for l in lines if not l.startswith("#")],
            [[int(x) for x in l.split()] for l in ids_path.read_text().splitlines()])


def byte_pair_merge(token: bytes, ranks: dict[bytes, int], hidden: int = -1) -> list[bytes]:
    """The classic merge from single bytes, without looking the whole token up first; the token
    of rank `hidden` is left out."""
    parts = [token[i:i + 1] for i in range(len(token))]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            rank = ranks.get(parts[i] + parts[i + 1])
            if rank is not None and rank != hidden and (best is None or rank < best[0]):
                best = (rank, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return parts


def last_merges(ranks: dict[bytes, int]) -> dict[bytes, list[bytes]]:
    """For every token of two bytes or more, the parts that the merge of its own bytes reaches
    with the token itself left out: two parts when a merge can form it from them."""
    return {token: byte_pair_merge(token, ranks, hidden=rank)
            for token, rank in ranks.items() if len(token) > 1}


def non_merge_consistent(ranks: dict[bytes, int],
                         merges: dict[bytes, list[bytes]]) -> list[bytes]:
    """Tokens that the merge of their own bytes does not form from two lower-ranked tokens."""
    odd = []
    for token, parts in merges.items():
        rank = ranks[token]
        if len(parts) != 2 or max(ranks.get(p, rank + 1) for p in parts) > rank:
            odd.append(token)
    return odd


def gpt2_byte_chars() -> list[str]:
    """The character standing for each byte in a byte-level BPE vocabulary: printable Latin-1
    bytes stand for themselves, the others for the characters from U+0100 on, in byte order."""
    printable = [*range(0x21, 0x7F), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    chars, extra = [""] * 256, 0
    for byte in range(256):
        if byte in printable:
            chars[byte] = chr(byte)
        else:
            chars[byte] = chr(0x100 + extra)
            extra += 1
    return chars


def import_hf_tokenizers():
    """The `tokenizers` module, or None where it is not installed. Its single `encode` calls are
    timed, so its thread pool is switched off before first use."""
    os.environ["TOKENIZERS_PARALLELISM"] = "false"
    try:
        import tokenizers
    except ImportError:
        return None
    return tokenizers


# Bytes to their characters without a regex of its own (the Split before it cuts the pieces);
# decoding maps them back.
HF_BYTE_LEVEL = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                 "use_regex": False}


def hf_pre_tokenizer(vocab: Vocab, vocab_dir: Path) -> dict:
    patterns = (json.loads((vocab_dir / "deepseek_split_patterns.json").read_bytes())["v3"]
                if vocab.staged else [vocab.pattern])
    return {"type": "Sequence", "pretokenizers": [
        *({"type": "Split", "pattern": {"Regex": p}, "behavior": "Isolated", "invert": False}
          for p in patterns), HF_BYTE_LEVEL]}


def build_hf_peer(hf, vocab: Vocab, vocab_dir: Path, ranks: dict[bytes, int],
                  merges: dict[bytes, list[bytes]], specials: dict[str, int]):
    """A `tokenizers.Tokenizer` from the tokenizer.json that the ranks describe."""
    chars = gpt2_byte_chars()

    def text(token: bytes) -> str:
        return "".join(chars[b] for b in token)

    pairs = sorted((ranks[token], parts) for token, parts in merges.items() if len(parts) == 2)
    spec = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": i, "content": name, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}
                         for name, i in sorted(specials.items(), key=lambda item: item[1])],
        "normalizer": {"type": "NFC"} if vocab.nfc else None,
        "pre_tokenizer": hf_pre_tokenizer(vocab, vocab_dir),
        "post_processor": None,
        "decoder": HF_BYTE_LEVEL,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": {text(token): rank for token, rank in ranks.items()},
                  "merges": [[text(left), text(right)] for _, (left, right) in pairs]},
    }
    tokenizer = hf.Tokenizer.from_str(json.dumps(spec))
    tokenizer.encode_special_tokens = True  # special names in the text are plain text
    return tokenizer


def build_times(args) -> int:
    cmd = [str(find_command("family_encode", args.family_encoder)), "--build-times",
           "--repeat", str(args.repeat), "--o200k", str(Path(args.vocab_dir) /
                                                         "o200k_base.tiktoken")]
    run = subprocess.run(cmd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"family_encode failed: {run.stderr}")
    print(run.stdout, end="")
    return 0


def utf8_prefix(data: bytes, size: int) -> int:
    """The largest length <= size that ends on a character boundary of `data`."""
    size = min(size, len(data))
    while size < len(data) and (data[size] & 0xC0) == 0x80:
        size -= 1
    return size


def thread_texts(files: list[Path], nfc: bool) -> tuple[list[list[str]], list[list[str]]]:
    """Per thread (8): 32 documents of 64 KB (2 MB) and one whole text of about 4 MB, cut from
    the corpus (worst.txt left out). Every thread gets the same share of every file, each thread
    from its own place in the file, so that all threads do work of the same cost. (Cut from a
    different file for each thread, the threads that drew Chinese or Japanese text decided the
    time of the 8-thread row while the one-thread row timed thread 0's text alone, which capped
    the 8-thread multiple of ours near 4 however well it scaled.)"""
    texts = []
    for path in files:
        if path.name == "worst.txt":
            continue
        text = path.read_bytes().decode("utf-8")
        texts.append((unicodedata.normalize("NFC", text) if nfc else text).encode("utf-8"))

    def cut(data: bytes, start: int, size: int) -> str:
        """About `size` bytes of `data` from the character boundary at or after `start` (taken
        modulo its length), wrapping around to its beginning."""
        start %= len(data)
        while (data[start] & 0xC0) == 0x80:
            start = (start + 1) % len(data)
        want = size + 4  # a byte past the cut, for utf8_prefix to see where characters start
        piece = data[start:start + want]
        if len(piece) < want:
            piece += data[:want - len(piece)]
        return piece[:utf8_prefix(piece, size)].decode("utf-8")

    docs, wholes = [], []
    for t in range(8):
        docs.append([cut(texts[k % len(texts)], len(texts[k % len(texts)]) * t // 8
                         + (k // len(texts)) * 65536, 65536) for k in range(32)])
        wholes.append(["".join(cut(data, len(data) * t // 8, 4_000_000 // len(texts))
                               for data in texts)])
    return docs, wholes


def run_threads(encode, work: list, count: int) -> float:
    """Wall seconds for `count` threads, thread t encoding every text of work[t]."""
    barrier = threading.Barrier(count + 1)

    def worker(texts):
        barrier.wait()
        for text in texts:
            encode(text)

    threads = [threading.Thread(target=worker, args=(work[t],)) for t in range(count)]
    for thread in threads:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


def thread_scaling(args, vocab: Vocab, files: list[Path], peer, hf_peer) -> int:
    from ossel_renderers import tokenizers

    ours = getattr(tokenizers, vocab.python_class)()
    docs, wholes = thread_texts(files, vocab.nfc)
    sides = [("ossel", ours.encode_ordinary)]
    title = f"thread scaling, {vocab.python_class}.encode_ordinary"
    if not vocab.staged:
        sides.append(("tiktoken", peer.encode_ordinary))
        title += " and tiktoken"
    if hf_peer is not None:
        sides.append(("HF", lambda text: hf_peer.encode(text, add_special_tokens=False).ids))
        title += " and HF encode"
    print(f"{title}, best of {args.repeat}")
    print(f"{'work':<18}{'threads':>8}" + "".join(f"{name + ' MB/s':>16}{'x1':>7}"
                                                  for name, _ in sides))
    for label, work in (("64 KB documents", docs), ("4 MB texts", wholes)):
        base = {}
        for count in (1, 2, 4, 8):
            row = f"{label:<18}{count:>8}"
            for name, encode in sides:
                size = sum(len(t.encode("utf-8")) for w in work[:count] for t in w)
                seconds = min(run_threads(encode, work, count) for _ in range(args.repeat))
                rate = size / seconds / 1e6
                base.setdefault(name, rate)
                row += f"{rate:>16.1f}{rate / base[name]:>7.2f}"
            print(row)
    return 0


def timed(encode, text: str, repeat: int):
    """(best seconds, result) of `repeat` calls of encode(text); the results are kept until all
    calls are done, so freeing one is not timed."""
    results = []
    seconds = best_seconds(lambda: results.append(encode(text)), repeat)
    return seconds, results[0]


def first_difference(a: list[int], b: list[int]) -> int:
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def hf_difference(hf_peer, vocab: Vocab, text: str, encoding, at: int) -> str:
    """Where the Hugging Face peer parts from ours on `text`, first differing id `at`."""
    if vocab.nfc:
        theirs, python = hf_peer.normalizer.normalize_str(text), unicodedata.normalize("NFC", text)
        if theirs != python:
            i = first_difference([ord(c) for c in theirs], [ord(c) for c in python])

            def around(chars: str) -> str:
                return " ".join(f"U+{ord(c):04X}:{unicodedata.combining(c)}"
                                for c in chars[max(0, i - 2):i + 3])

            return (f"its NFC normaliser parts from Python's (Unicode "
                    f"{unicodedata.unidata_version}) at character {i}: HF {around(theirs)}, "
                    f"Python {around(python)} (code point:combining class)")
    offset = encoding.offsets[at][0] if at < len(encoding.offsets) else len(text)
    return f"first differing id at character {offset}: {text[max(0, offset - 12):offset + 12]!r}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", choices=sorted(VOCABS), default="o200k")
    parser.add_argument("--corpus", default=str(SHARED / "corpus"))
    parser.add_argument("--vocab-dir", default=str(SHARED / "vocab"))
    parser.add_argument("--encoder", help="path of the encode_file command")
    parser.add_argument("--family-encoder", help="path of the family_encode command")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", action="store_true",
                        help="print the thread-scaling rows of the Python API and stop")
    parser.add_argument("--build-times", action="store_true",
                        help="print the build time of every family tokenizer and stop")
    parser.add_argument("--no-hf", action="store_true",
                        help="leave the Hugging Face tokenizers peer out")
    args = parser.parse_args()
    if args.build_times:
        return build_times(args)

    vocab = VOCABS[args.vocab]
    vocab_dir = Path(args.vocab_dir)
    vocab_path = vocab_dir / vocab.file_name
    files = sorted(p for p in Path(args.corpus).iterdir() if p.suffix == ".txt")
    hf = None if args.no_hf else import_hf_tokenizers()

    start = time.perf_counter()
    ranks = load_ranks(vocab_path)
    specials = vocab.specials(vocab_dir)
    tiktoken_peer = tiktoken.Encoding(name=f"bench_{args.vocab}", pat_str=vocab.pattern,
                                      mergeable_ranks=ranks, special_tokens=specials)
    peer_build = time.perf_counter() - start
    peer = StagedSplitReference(vocab_dir, tiktoken_peer) if vocab.staged else tiktoken_peer
    peer_name = "reference" if vocab.staged else "tiktoken"
    odd_vocab = args.vocab in ("qwen35", "glm", "nemotron3")
    start = time.perf_counter()
    merges = last_merges(ranks) if hf is not None or odd_vocab else {}
    merges_seconds = time.perf_counter() - start
    hf_peer = hf_line = None
    if hf is not None:
        start = time.perf_counter()
        hf_peer = build_hf_peer(hf, vocab, vocab_dir, ranks, merges, specials)
        hf_line = (f"HF tokenizers {hf.__version__} build {time.perf_counter() - start:.2f} s, "
                   f"after deriving its merge list from the ranks in {merges_seconds:.2f} s")
    elif not args.no_hf:
        hf_line = "HF tokenizers is not importable: its columns are left out"
    if args.threads:
        if hf_line:
            print(hf_line)
        return thread_scaling(args, vocab, files, tiktoken_peer, hf_peer)

    with tempfile.TemporaryDirectory() as tmp:
        build_lines, ours_lines, ours_ids = run_ours(vocab, args, files, Path(tmp))

    print(f"vocabulary {args.vocab}: {vocab_path.name}; tiktoken {tiktoken.__version__} "
          f"build {peer_build:.2f} s"
          + ("; peer: staged-split reference (regex module) + tiktoken per piece"
             if vocab.staged else ""))
    if hf_line:
        print(hf_line)
    for line in build_lines:
        print(f"ossel {line[2:]}")
    hf_head = f"{'HF MB/s':>10}" if hf_peer else ""
    print(f"{'file':<14}{'bytes':>10}{'ids':>9}{peer_name + ' MB/s':>16}{hf_head}"
          f"{'ossel MB/s':>12}{'x ' + peer_name:>12}{'   x HF' if hf_peer else ''}  ids")
    total_bytes = total_peer = total_hf = total_ours = 0.0
    all_equal = True
    hf_differing = []
    for path, line, ours in zip(files, ours_lines, ours_ids):
        data = path.read_bytes()
        try:
            text = data.decode("utf-8")  # bytes as they are: no newline translation
        except UnicodeDecodeError as err:
            sys.exit(f"{path.name} is not valid UTF-8: {err}")
        peer_text = unicodedata.normalize("NFC", text) if vocab.nfc else text
        best, peer_ids = timed(peer.encode_ordinary, peer_text, args.repeat)
        ours_seconds = float(line.split()[3])
        equal = ours == peer_ids
        all_equal &= equal
        if equal:
            detail = "identical"
        else:
            detail = (f"DIFFER at id {first_difference(ours, peer_ids)} "
                      f"(ours {len(ours)}, {peer_name} {len(peer_ids)})")
        total_bytes += len(data)
        total_peer += best
        total_ours += ours_seconds
        hf_cells = ratio_hf = ""
        if hf_peer:
            hf_seconds, encoding = timed(
                lambda t: hf_peer.encode(t, add_special_tokens=False), text, args.repeat)
            total_hf += hf_seconds
            hf_cells = f"{len(data) / hf_seconds / 1e6:>10.2f}"
            ratio_hf = f"{hf_seconds / ours_seconds:>7.2f}"
            if encoding.ids != ours:
                at = first_difference(ours, encoding.ids)
                detail += f"; HF DIFFERS at id {at} (HF {len(encoding.ids)})"
                hf_differing.append((path, hf_difference(hf_peer, vocab, text, encoding, at)))
        print(f"{path.name:<14}{len(data):>10}{len(peer_ids):>9}{len(data) / best / 1e6:>16.2f}"
              f"{hf_cells}{len(data) / ours_seconds / 1e6:>12.2f}{best / ours_seconds:>12.2f}"
              f"{ratio_hf}  {detail}")
    hf_cells = ratio_hf = hf_ids = ""
    if hf_peer:
        hf_cells = f"{total_bytes / total_hf / 1e6:>10.2f}"
        ratio_hf = f"{total_hf / total_ours:>7.2f}"
        hf_ids = f"; HF differs on {len(hf_differing)}" if hf_differing else ""
    print(f"{'all':<14}{int(total_bytes):>10}{'':>9}{total_bytes / total_peer / 1e6:>16.2f}"
          f"{hf_cells}{total_bytes / total_ours / 1e6:>12.2f}{total_peer / total_ours:>12.2f}"
          f"{ratio_hf}  {'identical' if all_equal else 'DIFFERENT'}{hf_ids}")
    for path, why in hf_differing:
        print(f"HF on {path.name}: {why}")

    if odd_vocab:
        odd = non_merge_consistent(ranks, merges)
        print(f"note: {len(odd)} of {len(ranks)} tokens are not the byte-pair merge of their own "
              f"bytes or are formed from a higher-ranked token (e.g. {odd[:3]})")
    return 0 if all_equal else 1


if __name__ == "__main__":
    sys.exit(main())
