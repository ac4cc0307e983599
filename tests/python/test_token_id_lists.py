"""Lists of token ids built while other threads run: ids and reference counts stay exact.

Long encodes fill their list with the GIL released and add each shared int's references at
once afterwards; `_ProbeBase.token_id_list` builds such a list from any ids (ids beyond the
table of shared ints, ids no vocabulary gives), as a long encode does.
"""

import sys
import threading

import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import tokenizers

SHARED_INT_COUNT = 1 << 18
TEXT = (
    "Hello, world! The quick brown fox — 日本語のテキスト, 한국어, русский, 😀🙂 emoji.\n"
    "  indented\tcode(x) { return x**2; }\r\n<|im_end|> <think>literal</think> 12345\n"
)


def run_threads(count, work):
    """Runs work(k) on `count` threads started together; returns their results by k."""
    barrier = threading.Barrier(count)
    results = [None] * count

    def target(k):
        barrier.wait()
        results[k] = work(k)

    threads = [threading.Thread(target=target, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


def shared_probes(ids):
    """A few distinct ints of `ids` above the interpreter's own small ints, the objects
    themselves (shared ints are one object per value)."""
    seen = {}
    for value in ids:
        if 256 < value < SHARED_INT_COUNT and value not in seen:
            seen[value] = value
    chosen = sorted(seen)[:: max(1, len(seen) // 6)]
    return [seen[value] for value in chosen]


def occurrences(probe, lists):
    return sum(1 for ids in lists for value in ids if value is probe)


def assert_exact_references(probes, build):
    """build() returns many lists; every probe gains exactly one reference per occurrence in
    them, and loses them all when they are dropped."""
    def counts():
        return [sys.getrefcount(probe) for probe in probes]

    before = counts()
    lists = build()
    gained = [after - count for after, count in zip(counts(), before)]
    assert gained == [occurrences(probe, lists) for probe in probes]
    assert min(gained) > 0
    del lists
    assert counts() == before


@pytest.mark.parametrize("name", ["O200kBaseChatTokenizer", "Qwen3Tokenizer",
                                  "DeepSeekV3Tokenizer"])
def test_threads_encoding_at_once_give_the_one_thread_ids_and_exact_references(name):
    tokenizer = getattr(tokenizers, name)()
    # Each thread its own text; " the" repeated takes one int's count past a byte per list.
    texts = [TEXT * (40 + 7 * k) + " the" * (300 * k) for k in range(8)]
    expected = [tokenizer.encode_ordinary(text) for text in texts]
    assert min(len(ids) for ids in expected) > 1024  # the lists are filled without the GIL

    def build():
        rounds = run_threads(8, lambda k: [tokenizer.encode_ordinary(texts[k]) for _ in range(6)])
        assert [ids for lists in rounds for ids in lists] == [
            ids for ids in expected for _ in range(6)]
        return [ids for lists in rounds for ids in lists]

    probes = shared_probes(expected[7])
    assert_exact_references(probes, build)


@pytest.mark.parametrize(
    "ids",
    [
        [300, 301, 70000] * 100,  # short: filled with the GIL held
        [1000] * 5000 + [5] * 600,  # counts of one int past a byte, many times over
        # Ints not made yet (no vocabulary reaches these ids), then made by other threads.
        list(range(SHARED_INT_COUNT - 3000, SHARED_INT_COUNT)) * 2,
        # Ids beyond the table get ints of their own, among shared ones.
        [SHARED_INT_COUNT - 1, SHARED_INT_COUNT, 2**32 - 1, 400] * 700,
        # More distinct ids than a tally keeps room for between fills.
        list(range(257, 257 + 40_000)) * 2,
    ],
    ids=["short", "repeated-id", "ints-not-made-yet", "beyond-the-table", "many-distinct"],
)
def test_lists_of_any_ids_are_exact_from_many_threads(ids):
    build_list = ext._ProbeBase.token_id_list
    # Sixteen threads: more fills at once than the pool of tallies lends, so some take the
    # GIL-held path meanwhile.
    results = run_threads(16, lambda k: build_list(ids))
    assert all(result == ids for result in results)
    assert all(type(value) is int for value in results[0])
    probes = shared_probes(results[0])

    def build():
        rounds = run_threads(16, lambda k: [build_list(ids) for _ in range(4)])
        return [built for lists in rounds for built in lists]

    assert_exact_references(probes, build)
