"""The span and media classes: enumerations, AudioPointer, the span variants, TokenSpan and
TrainingExample."""

import copy
import pickle

import pytest

from ossel_renderers.chat import (
    AudioFormat,
    AudioPointer,
    DmelTokenSpan,
    EncodedTextTokenSpan,
    ImageAssetPointerTokenSpan,
    ImageFormat,
    PaddingTokenSpan,
    TokenSpan,
    TrainingExample,
)

OUT_OF_RANGE = "out of range integral type conversion attempted"
STR_FOR_LIST = "Can't extract `str` to `list`"


def image_span(**overrides):
    fields = dict(location="a.png", format=ImageFormat.Png, width=640, height=480, num_tokens=256)
    fields.update(overrides)
    return ImageAssetPointerTokenSpan(**fields)


# ------------------------------------------------------------------------- media enumerations


def test_media_enumerations_lookups_and_errors():
    assert AudioFormat.from_id(3) is AudioFormat.Dmel
    assert AudioFormat.from_str("FLAC") is AudioFormat.Flac
    assert ImageFormat.from_str("jpeg") is ImageFormat.Jpeg
    for call, exception, text in [
        (lambda: ImageFormat.from_id(3), ValueError, "No enum matching 3"),
        (lambda: AudioFormat.from_id(-1), ValueError, "No enum matching -1"),
        (lambda: AudioFormat.from_id(2**31), OverflowError, OUT_OF_RANGE),
        (lambda: AudioFormat.from_id(AudioFormat.Mp3), TypeError, None),
        (
            lambda: ImageFormat.from_str("jpg"),
            ValueError,
            "INVALID_ARGUMENT: No value in enum with name matching jpg",
        ),
        (lambda: AudioFormat(), TypeError, None),
        (lambda: AudioFormat.Wav < AudioFormat.Mp3, TypeError, None),
    ]:
        with pytest.raises(exception) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text


def test_media_enumerations_members():
    variants = AudioFormat.variants()
    assert type(variants) is list
    assert variants == [AudioFormat.Wav, AudioFormat.Mp3, AudioFormat.Flac, AudioFormat.Dmel,
                        AudioFormat.Mel]
    assert variants[0] is not AudioFormat.Wav
    assert ImageFormat.variants() == [ImageFormat.Png, ImageFormat.Jpeg, ImageFormat.Webp]
    assert repr(ImageFormat.Webp) == "ImageFormat.Webp" == str(ImageFormat.Webp)
    assert ImageFormat.Webp.name == "Webp"
    assert ImageFormat.Webp.value == 2 == int(ImageFormat.Webp)
    assert hash(AudioFormat.Wav) == hash(ImageFormat.Png)
    assert AudioFormat.Wav != ImageFormat.Png
    assert AudioFormat.Mp3 == 1 and not (AudioFormat.Mp3 != 1)
    assert AudioFormat.Mp3 != 1.0
    assert {1: "x"}.get(AudioFormat.Mp3) is None
    assert pickle.loads(pickle.dumps(AudioFormat.Mel)) is AudioFormat.Mel
    function, args = AudioFormat.Mel.__reduce__()
    assert function == AudioFormat.from_id and args == (4,)
    assert AudioFormat.__module__ == ImageFormat.__module__ == "ossel_renderers.chat"


# ------------------------------------------------------------------------------ AudioPointer


def test_audio_pointer_fields_and_conversions():
    p = AudioPointer("a.wav", AudioFormat.Mp3, 16000, 16000)
    assert p.format is AudioFormat.Mp3
    assert AudioPointer("", AudioFormat.Wav, 0, 0) == AudioPointer.default()
    assert repr(AudioPointer.default()) == (
        'AudioPointer { location: "", format: Wav, num_frames: 0, sample_rate: 0 }'
    )
    assert AudioPointer(*p.__getnewargs__()) == p
    assert p.copy(sample_rate=44100) == AudioPointer("a.wav", AudioFormat.Mp3, 16000, 44100)
    for bad in [
        lambda: AudioPointer("a", 0, 1, 1),
        lambda: AudioPointer("a", "wav", 1, 1),
        lambda: AudioPointer("a", ImageFormat.Png, 1, 1),
        lambda: p.copy(location=None),
    ]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(OverflowError, match=OUT_OF_RANGE):
        p.sample_rate = -1
    assert p.sample_rate == 16000
    assert pickle.loads(pickle.dumps(p)) == p


def test_audio_pointer_setstate_is_partial():
    p = AudioPointer("old.wav", AudioFormat.Mp3, 1, 2)
    with pytest.raises(ValueError, match="Expected keys"):
        p.__setstate__('{"location": "x"}')
    with pytest.raises(ValueError):
        p.__setstate__('{"location": "new.wav", "format": "Ogg", "num_frames": 5, '
                       '"sample_rate": 6}')
    assert p == AudioPointer("new.wav", AudioFormat.Mp3, 1, 2)
    p.__setstate__(AudioPointer("b.flac", AudioFormat.Flac, 3, 4).__getstate__())
    assert p == AudioPointer("b.flac", AudioFormat.Flac, 3, 4)


# ---------------------------------------------------------------------- EncodedTextTokenSpan


@pytest.mark.parametrize(
    "ids, text",
    [
        ([], "EncodedTextTokenSpan(Tokens:0 [])"),
        ([5, 6, 7], "EncodedTextTokenSpan(Tokens:3 [5, 6, 7])"),
        ([1, 2, 3, 4, 5], "EncodedTextTokenSpan(Tokens:5 [1, 2, ..., 5])"),
        ([9, 8, 7, 6], "EncodedTextTokenSpan(Tokens:4 [9, 8, ..., 6])"),
    ],
)
def test_encoded_text_repr(ids, text):
    assert repr(EncodedTextTokenSpan(ids)) == text
    assert repr(TokenSpan(EncodedTextTokenSpan(ids))) == (
        "TokenSpan { span: EncodedTextTokenSpan(EncodedTextTokenSpan { tokens: %s }) }"
        % str(ids)
    )


class LyingLength:
    """A sequence whose __len__ claims far more elements than it yields."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError
        return index + 7


@pytest.mark.parametrize(
    "given, ids",
    [
        ((1, 2), [1, 2]),
        (range(3), [0, 1, 2]),
        ([True, False], [1, 0]),
        (b"ab", [97, 98]),
        (bytearray(b"\x00"), [0]),
        ([4294967295], [4294967295]),
        (LyingLength(), [7, 8]),
    ],
)
def test_encoded_text_ids_taken(given, ids):
    span = EncodedTextTokenSpan(given)
    assert span.tokens == ids == span.int_tokens
    assert len(span) == span.token_count() == len(ids)


@pytest.mark.parametrize(
    "given, exception, text",
    [
        ("abc", TypeError, STR_FOR_LIST),
        ({1, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
        (iter([1]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        ([4294967296], OverflowError, OUT_OF_RANGE),
        ([-1], OverflowError, OUT_OF_RANGE),
        ([1, 2**64], OverflowError, None),
        ([1.0], TypeError, None),
    ],
)
def test_encoded_text_ids_refused(given, exception, text):
    with pytest.raises(exception) as caught:
        EncodedTextTokenSpan(given)
    if text is not None:
        assert str(caught.value) == text
    span = EncodedTextTokenSpan([3])
    with pytest.raises(exception):
        span.tokens = given
    assert span.tokens == [3]


def test_encoded_text_list_is_shared_never_changed_in_place():
    a = EncodedTextTokenSpan([1])
    t = TokenSpan(a)
    u = TokenSpan(a)
    a.tokens = [2]
    assert t.span.tokens == [1] and t == u
    assert a.copy() == a and a.copy() is not a
    assert a.copy(tokens=[]) == EncodedTextTokenSpan([])
    with pytest.raises(TypeError):
        a.copy(tokens=None)
    assert not EncodedTextTokenSpan([])
    state = EncodedTextTokenSpan([1, 2]).__getstate__()
    b = EncodedTextTokenSpan([9])
    b.__setstate__(state)
    assert b.tokens == [1, 2]
    with pytest.raises(ValueError):
        b.__setstate__('{"tokens": [-1]}')
    assert b.tokens == [1, 2]


# -------------------------------------------------------------------------- PaddingTokenSpan


def test_padding_span():
    assert PaddingTokenSpan(0) == PaddingTokenSpan.default()
    assert len(PaddingTokenSpan(0)) == 0 and not PaddingTokenSpan(0)
    assert PaddingTokenSpan(4294967295).num_tokens == 4294967295
    assert PaddingTokenSpan(True).num_tokens == 1
    for value, exception in [(-1, OverflowError), (4294967296, OverflowError), (2.0, TypeError),
                             (None, TypeError)]:
        with pytest.raises(exception):
            PaddingTokenSpan(value)
    assert PaddingTokenSpan(3) == PaddingTokenSpan(3)
    assert PaddingTokenSpan(3) != 3
    assert PaddingTokenSpan(3) != TokenSpan(PaddingTokenSpan(3))
    span = PaddingTokenSpan(12)
    assert repr(span) == "PaddingTokenSpan { num_tokens: 12 }"
    assert span.token_count() == 12 == len(span)
    assert span.copy(num_tokens=7).num_tokens == 7
    with pytest.raises(TypeError):
        span.copy(num_tokens=None)
    with pytest.raises(OverflowError):
        span.num_tokens = -5
    assert span.num_tokens == 12
    span.__setstate__('{"num_tokens": 5}')
    assert span.num_tokens == 5
    with pytest.raises(ValueError):
        span.__setstate__('{"num_tokens": 6, "x": 1}')
    assert span.num_tokens == 5


# ---------------------------------------------------------------- ImageAssetPointerTokenSpan


def test_image_span():
    span = ImageAssetPointerTokenSpan("a.png", ImageFormat.Png, 0, 0, 0)
    assert span.virtual_width is None and span.virtual_height is None
    assert ImageAssetPointerTokenSpan.default() == span.copy(location="")
    with pytest.raises(TypeError):
        len(span)
    assert not hasattr(span, "token_count")
    for bad in [
        lambda: ImageAssetPointerTokenSpan("a.png", "png", 1, 1, 1),
        lambda: ImageAssetPointerTokenSpan("a.png", 0, 1, 1, 1),
        lambda: span.copy(width=None),
        lambda: span.copy(location=None),
    ]:
        with pytest.raises(TypeError):
            bad()
    half = image_span(virtual_width=10)
    assert half.virtual_width == 10 and half.virtual_height is None
    assert half.copy(virtual_width=None).virtual_width is None
    assert half.copy(virtual_width=...).virtual_width == 10 == half.copy().virtual_width
    half.virtual_width = None
    assert half.virtual_width is None
    with pytest.raises(OverflowError):
        half.width = -1
    assert half.width == 640
    full = image_span(virtual_height=448)
    assert repr(full) == (
        'ImageAssetPointerTokenSpan { location: "a.png", format: Png, width: 640, height: 480, '
        "num_tokens: 256, virtual_width: None, virtual_height: Some(448) }"
    )
    assert ImageAssetPointerTokenSpan(*full.__getnewargs__()) == full
    assert image_span(virtual_height=0) != image_span()
    assert full.format is ImageFormat.Png


def test_image_span_setstate_is_partial():
    span = image_span()
    span.__setstate__(span.__getstate__())
    assert span == image_span()
    state = image_span(location="b.webp", format=ImageFormat.Webp).__getstate__()
    with pytest.raises(ValueError):
        span.__setstate__(state.replace('"width":640', '"width":"wide"'))
    assert span == image_span(location="b.webp", format=ImageFormat.Webp)


# ----------------------------------------------------------------------------- DmelTokenSpan


def test_dmel_span_without_tensor_conversion():
    span = DmelTokenSpan.default()
    assert len(span) == 0 == span.token_count() and span.target_audio_token == 0
    assert repr(span) == (
        "DmelTokenSpan { dmel: ConcurrentTensor(shared mutex-guarded tensor), "
        "target_audio_token: 0 }"
    )
    moved = span.copy(target_audio_token=4294967295)
    assert moved.target_audio_token == 4294967295
    assert moved != span and span.copy() == span
    for value in (-1, 4294967296):
        with pytest.raises(OverflowError):
            span.copy(target_audio_token=value)
    assert TokenSpan(span) == TokenSpan(span.copy())
    assert pickle.loads(pickle.dumps(moved)) == moved


def test_dmel_setstate_replaces_the_tensor_before_the_id():
    source = DmelTokenSpan.default().copy(target_audio_token=7)
    target = DmelTokenSpan.default()
    target.__setstate__(source.__getstate__())
    assert target == source
    with pytest.raises(ValueError):
        target.__setstate__(source.__getstate__().replace(":7", ":-1"))
    assert target.target_audio_token == 7


# --------------------------------------------------------------------------------- TokenSpan

VARIANTS = [
    EncodedTextTokenSpan([1, 2, 3]),
    image_span(virtual_width=3, virtual_height=4),
    DmelTokenSpan.default(),
    PaddingTokenSpan(3),
]


def test_token_span_construction():
    padding = TokenSpan(PaddingTokenSpan(0))
    assert TokenSpan() == TokenSpan(...) == TokenSpan.default() == padding
    assert TokenSpan(span=PaddingTokenSpan(2)).span == PaddingTokenSpan(2)
    assert TokenSpan(EncodedTextTokenSpan([])) != TokenSpan()
    for given, text in [
        (TokenSpan(PaddingTokenSpan(1)), "Expected Span variant, got TokenSpan"),
        (None, "Expected Span variant, got NoneType"),
        (5, "Expected Span variant, got int"),
    ]:
        with pytest.raises(TypeError) as caught:
            TokenSpan(given)
        assert str(caught.value) == text
    with pytest.raises(TypeError) as caught:
        TokenSpan.from_py(5)
    assert str(caught.value) == "expected TokenSpan or variant struct, got int"
    wrapped = TokenSpan(PaddingTokenSpan(1))
    assert TokenSpan.from_py(wrapped) == wrapped and TokenSpan.from_py(wrapped) is not wrapped
    assert TokenSpan.from_py(PaddingTokenSpan(1)) == wrapped


def test_token_span_span_is_a_detached_read_only_copy():
    ts = TokenSpan(PaddingTokenSpan(3))
    assert ts.span is not ts.span and ts.span == ts.span
    ts.span.num_tokens = 9
    assert ts.span.num_tokens == 3
    with pytest.raises(AttributeError):
        ts.span = PaddingTokenSpan(4)
    assert TokenSpan(PaddingTokenSpan(3)) != PaddingTokenSpan(3)
    assert TokenSpan(PaddingTokenSpan(3)).span == PaddingTokenSpan(3)
    assert repr(ts) == "TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 }) }"


@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: type(v).__name__)
def test_token_span_round_trips_per_variant(variant):
    ts = TokenSpan(variant)
    assert ts.span == variant
    assert ts.copy() == ts
    assert ts.__getnewargs__() == ()
    with pytest.raises(TypeError):
        ts.copy(variant)
    assert copy.copy(ts) == ts  # through __reduce__
    assert pickle.loads(pickle.dumps(ts)) == ts
    assert pickle.loads(pickle.dumps(variant)) == variant


def test_token_span_setstate_takes_only_an_empty_object():
    ts = TokenSpan(PaddingTokenSpan(3))
    with pytest.raises(ValueError) as caught:
        ts.__setstate__(ts.__getstate__())
    assert str(caught.value) == 'Expected keys [], got ["span"]'
    assert ts.__setstate__("{}") is None
    assert ts == TokenSpan(PaddingTokenSpan(3))
    with pytest.raises(ValueError, match="^Expected a JSON object$"):
        ts.__setstate__("[]")
    with pytest.raises(ValueError):
        ts.__setstate__("[" * 200 + "]" * 200)


# --------------------------------------------------------------------------- TrainingExample


def test_training_example_keeps_what_it_is_given():
    assert TrainingExample([], []) == TrainingExample.default()
    ex = TrainingExample([TokenSpan(PaddingTokenSpan(3))], [1.0])
    for again in (ex.copy(), pickle.loads(pickle.dumps(ex)), TrainingExample(*ex.__getnewargs__())):
        assert again == ex and again.per_token_loss_weight_unshifted == [1.0]
    assert repr(TrainingExample.default()) == (
        "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [] }"
    )


@pytest.mark.parametrize(
    "call, exception, text",
    [
        (lambda: TrainingExample([PaddingTokenSpan(3)], [1.0, 1.0, 1.0]), TypeError,
         "'PaddingTokenSpan' object is not an instance of 'TokenSpan'"),
        (lambda: TrainingExample("ab", []), TypeError, STR_FOR_LIST),
        (lambda: TrainingExample([], {1.0}), TypeError,
         "'set' object is not an instance of 'Sequence'"),
        (lambda: TrainingExample([], ["1"]), TypeError, None),
        (lambda: TrainingExample.default().copy(per_token_loss_weight_unshifted="1"), TypeError,
         STR_FOR_LIST),
        (lambda: TrainingExample.default().copy(input_token_spans=None), TypeError,
         "'None' is not an instance of 'Sequence'"),
    ],
)
def test_training_example_refusals(call, exception, text):
    with pytest.raises(exception) as caught:
        call()
    if text is not None:
        assert str(caught.value) == text


def test_training_example_weights_are_32_bit():
    ex = TrainingExample([], [0.1, 1e39, -1e39, 1e-5, -0.0, 2])
    assert ex.per_token_loss_weight_unshifted == [0.10000000149011612, float("inf"),
                                                  float("-inf"), 9.999999747378752e-06, -0.0, 2.0]
    assert repr(ex).endswith("per_token_loss_weight_unshifted: [0.1, inf, -inf, 1e-5, -0.0, 2.0] }")
    assert TrainingExample([], [0.0]) == TrainingExample([], [-0.0])
    nan = TrainingExample([], [float("nan")])
    assert nan != TrainingExample([], [float("nan")]) and nan != nan.copy()


def test_training_example_lists_are_detached():
    span = TokenSpan(PaddingTokenSpan(2))
    ex = TrainingExample([], [])
    ex.input_token_spans.append(span)
    assert ex.input_token_spans == []
    ex.input_token_spans = ex.input_token_spans + [span]
    assert ex.input_token_spans == [span]


def test_training_example_setstate():
    spans = [TokenSpan(v) for v in VARIANTS]
    ex = TrainingExample(spans, [0.5, 0.25])
    target = TrainingExample.default()
    target.__setstate__(ex.__getstate__())
    assert target == ex
    with pytest.raises(ValueError) as caught:
        target.__setstate__('{"input_token_spans": []}')
    assert str(caught.value) == (
        'Expected keys ["input_token_spans", "per_token_loss_weight_unshifted"], '
        'got ["input_token_spans"]'
    )
    assert target == ex
    with pytest.raises(ValueError):
        target.__setstate__('{"input_token_spans": [], "per_token_loss_weight_unshifted": 1}')
    assert target == TrainingExample([], [0.5, 0.25])
    infinite = TrainingExample([spans[0]], [float("inf")])
    with pytest.raises(ValueError):
        target.__setstate__(infinite.__getstate__())
    assert target == TrainingExample([spans[0]], [0.5, 0.25])
