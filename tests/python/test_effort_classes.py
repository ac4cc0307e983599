"""ThinkingEffort and ModelEndSampling."""

import copy
import pickle

import pytest

from ossel_renderers import chat
from ossel_renderers.chat import ModelEndSampling, ThinkingEffort


@pytest.mark.parametrize(
    "value, error",
    [(2000, None), (0, None), (2**32 - 1, None), (True, None),
     (-1, OverflowError), (2**32, OverflowError), (0.5, TypeError), (None, TypeError),
     ("5", TypeError)],
)
def test_millieffort_accepts_any_unsigned_32_bit_integer(value, error):
    if error is None:
        assert ThinkingEffort(value).millieffort == int(value)
        assert ThinkingEffort(millieffort=value).millieffort == int(value)
        effort = ThinkingEffort(1)
        effort.millieffort = value
        assert effort.millieffort == int(value)
        return
    for attempt in (lambda: ThinkingEffort(value), lambda: ThinkingEffort(1).copy(value)):
        with pytest.raises(error):
            attempt()
    effort = ThinkingEffort(1)
    with pytest.raises(error):
        effort.millieffort = value
    assert effort.millieffort == 1


def test_thinking_effort_family():
    effort = ThinkingEffort(250)
    assert effort.copy() == effort and effort.copy(...) == effort and effort.copy() is not effort
    changed = effort.copy(750)
    assert changed.millieffort == 750 and effort.millieffort == 250
    assert repr(ThinkingEffort(500)) == "ThinkingEffort { millieffort: 500 }"
    assert ThinkingEffort(500).__getnewargs__() == (500,)
    assert ThinkingEffort(500).__getstate__() == '{"millieffort":500}'
    assert ThinkingEffort.default() == ThinkingEffort(0)
    assert ThinkingEffort(500) == ThinkingEffort(500)
    assert ThinkingEffort(500) != 500
    with pytest.raises(TypeError):
        hash(ThinkingEffort(1))


def test_thinking_effort_state():
    effort = ThinkingEffort(500)
    assert effort.__setstate__('{"millieffort": 7}') is None
    assert effort.millieffort == 7
    for bad in ['{"millieffort": 7.5}', '{"millieffort": 7.0}', '{"millieffort": -1}',
                '{"millieffort": "7"}', '{"millieffort": null}']:
        with pytest.raises(ValueError):
            effort.__setstate__(bad)
    assert effort.millieffort == 7


def test_thinking_effort_pickle_bytes():
    function, (data,) = ThinkingEffort(500).__reduce__()
    assert function == chat.ThinkingEffort.ossel_unpickle_from_bytes
    assert data == b"\x81\xab" + b"millieffort" + b"\xcd\x01\xf4"
    assert ThinkingEffort(0).__reduce__()[1][0] == b"\x81\xabmillieffort\x00"
    assert ThinkingEffort.ossel_unpickle_from_bytes(b"\x80") == ThinkingEffort(0)
    assert pickle.loads(pickle.dumps(ThinkingEffort(9))) == ThinkingEffort(9)


def test_model_end_sampling():
    marker = ModelEndSampling()
    assert marker == ModelEndSampling.default() == marker.copy() == copy.deepcopy(marker)
    assert repr(marker) == "ModelEndSampling"
    assert marker.__getstate__() == "{}"
    assert marker.__getnewargs__() == ()
    assert marker.__setstate__("{}") is None
    with pytest.raises(ValueError) as caught:
        marker.__setstate__('{"a": 1}')
    assert str(caught.value) == 'Expected keys [], got ["a"]'
    assert marker.__reduce__()[1] == (b"\x80",)
    # a one-entry map whose key names no field
    assert ModelEndSampling.ossel_unpickle_from_bytes(b"\x81\xa1a\x01") == marker
    assert ModelEndSampling.__text_signature__ == "()"
    for call in (lambda: ModelEndSampling(1), lambda: marker.copy(1), lambda: marker.copy(x=1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError):
        marker.text  # noqa: B018
