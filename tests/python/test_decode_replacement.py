"""Lossy decoding of ill-formed UTF-8 matches Python's own "replace" error handler.

tiktoken's `decode` is `bytes.decode("utf-8", errors="replace")`; the tokenizers' `decode` must
give the same text for every ill-formed sequence, one U+FFFD per maximal invalid subpart.
"""

import pytest

from ossel_renderers import tokenizers

# Ill-formed sequences, each with valid text around it so that the replacement's position shows.
ILL_FORMED = [
    b"\x80",  # stray continuation byte
    b"\xbf\x80\xbf",  # three stray continuation bytes: three replacements
    b"\xc0\xaf",  # overlong form of "/"
    b"\xc1\xbf",  # overlong two-byte lead
    b"\xe0\x80\xaf",  # overlong three-byte form
    b"\xe0\x9f\xbf",  # E0 needs A0..BF next
    b"\xed\xa0\x80",  # high surrogate
    b"\xed\xbf\xbf",  # low surrogate
    b"\xf0\x8f\xbf\xbf",  # overlong four-byte form
    b"\xf4\x90\x80\x80",  # above U+10FFFF
    b"\xf5\x80\x80\x80",  # lead byte never used
    b"\xff\xfe",
    b"\xe2\x82",  # truncated three-byte character followed by ASCII
    b"\xf0\x9f\x98",  # truncated four-byte character followed by ASCII
    b"\xe2\x82\xe2\x82\xac",  # truncated character, then a complete one
    b"\xc3",  # truncated at the very end (the case below without a suffix)
]


def byte_ids(tokenizer):
    """Id of each single byte, from the tokens of the lowest ids."""
    ids = {}
    for token_id in range(1024):
        try:
            raw = tokenizer.decode_bytes([token_id])
        except ValueError:
            continue
        if len(raw) == 1:
            ids.setdefault(raw[0], token_id)
    return ids


@pytest.fixture(scope="module", params=[
    "O200kBaseChatTokenizer", "HarmonyTokenizer", "Qwen3Tokenizer",
    "GlmTokenizer", "DeepSeekV3Tokenizer", "KimiK2ThinkingTokenizer"])
def tokenizer_and_byte_ids(request):
    try:
        tokenizer = getattr(tokenizers, request.param)()
    except ValueError as error:
        if "absent from this build" in str(error):
            pytest.skip(str(error))
        raise
    ids = byte_ids(tokenizer)
    if len(ids) != 256:
        pytest.skip(f"{request.param}: single-byte tokens are not among the lowest ids")
    return tokenizer, ids


@pytest.mark.parametrize("ill_formed", ILL_FORMED, ids=lambda raw: raw.hex())
@pytest.mark.parametrize("prefix, suffix", [(b"a", b"z"), ("é".encode(), "中".encode()),
                                            (b"", b"")])
def test_decode__ill_formed__replaced_as_python_does(tokenizer_and_byte_ids, ill_formed, prefix,
                                                     suffix):
    tokenizer, ids = tokenizer_and_byte_ids
    raw = prefix + ill_formed + suffix
    token_ids = [ids[b] for b in raw]
    assert tokenizer.decode_bytes(token_ids) == raw
    assert tokenizer.decode(token_ids) == raw.decode("utf-8", "replace")
