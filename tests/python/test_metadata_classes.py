"""MessageMetadata, MessageMetadataProduct and TrainingMetadata."""

import math
import pickle
import uuid

import pytest

from ossel_renderers.chat import (MessageMetadata, MessageMetadataProduct, TrainingMetadata,
                                  ToolMetadata)


def test_defaults():
    metadata = MessageMetadata()
    assert metadata == MessageMetadata.default()
    assert (metadata.product_metadata, metadata.training_metadata, metadata.tool_call_id,
            metadata.tool_call_duration_seconds) == (None, None, None, None)
    assert MessageMetadataProduct().message_id is None
    assert MessageMetadataProduct() == MessageMetadataProduct.default()
    default = TrainingMetadata.default()
    assert (default.weight, default.is_synthetic) == (0.0, False)
    assert repr(default) == "TrainingMetadata { weight: 0.0, is_synthetic: false }"
    assert repr(MessageMetadataProduct(7)) == "MessageMetadataProduct { message_id: Some(7) }"


def test_signatures():
    assert MessageMetadata.__text_signature__ == (
        "(product_metadata=None, training_metadata=None, tool_call_id=None, "
        "tool_call_duration_seconds=None)")
    assert MessageMetadataProduct.__text_signature__ == "(message_id=None)"
    assert TrainingMetadata.__text_signature__ == "(weight, is_synthetic)"


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: TrainingMetadata(1, 0), TypeError),
        (lambda: TrainingMetadata(1.0), TypeError),
        (lambda: TrainingMetadata(None, True), TypeError),
        (lambda: MessageMetadataProduct(2**64), OverflowError),
        (lambda: MessageMetadataProduct(-1), OverflowError),
        (lambda: MessageMetadataProduct(uuid.uuid4()), TypeError),
        (lambda: MessageMetadata(TrainingMetadata(1.0, False)), TypeError),
        (lambda: MessageMetadata(tool_call_id=5), TypeError),
        (lambda: MessageMetadata(tool_call_duration_seconds="1"), TypeError),
        (lambda: TrainingMetadata(1.0, False).copy(weight=None), TypeError),
    ],
)
def test_refused_values(make, error):
    with pytest.raises(error):
        make()


def test_accepted_values():
    assert TrainingMetadata(1, True).weight == 1.0
    assert isinstance(TrainingMetadata(1, True).weight, float)
    assert TrainingMetadata(-2.5, False).weight == -2.5
    nan = TrainingMetadata(float("nan"), False)
    assert math.isnan(nan.weight) and nan != nan
    assert MessageMetadata(tool_call_duration_seconds=3).tool_call_duration_seconds == 3.0
    assert MessageMetadataProduct(2**64 - 1).message_id == 2**64 - 1
    assert MessageMetadataProduct(True).message_id == 1
    assert TrainingMetadata(0.0, False) == TrainingMetadata(-0.0, False)


def test_nested_values_are_copied_in_and_out():
    training = TrainingMetadata(0.5, False)
    metadata = MessageMetadata(training_metadata=training)
    training.weight = 9.0
    read = metadata.training_metadata
    read.weight = 2.0
    assert metadata.training_metadata.weight == 0.5
    metadata.training_metadata = read
    assert metadata.training_metadata.weight == 2.0
    metadata.training_metadata = None
    assert metadata.training_metadata is None


def test_copy_keeps_replaces_and_clears():
    metadata = MessageMetadata(MessageMetadataProduct(1), None, "call", 1.5)
    assert metadata.copy() == metadata and metadata.copy() is not metadata
    assert metadata.copy(tool_call_id=...).tool_call_id == "call"
    assert metadata.copy(tool_call_id=None).tool_call_id is None
    assert metadata.copy(product_metadata=None).product_metadata is None
    assert metadata.tool_call_id == "call"


@pytest.mark.parametrize(
    "value",
    [
        MessageMetadata(),
        MessageMetadata(MessageMetadataProduct(2**64 - 1), TrainingMetadata(0.25, True), "x",
                        0.125),
        MessageMetadataProduct(),
        TrainingMetadata(3.0, True),
    ],
)
def test_state_and_pickle_round_trips(value):
    restored = type(value).default()
    restored.__setstate__(value.__getstate__())
    assert restored == value
    assert pickle.loads(pickle.dumps(value)) == value
    assert type(value)(*value.__getnewargs__()) == value


def test_state_keys_are_all_fields():
    with pytest.raises(ValueError) as caught:
        MessageMetadata().__setstate__('{"tool_call_id": null}')
    assert str(caught.value) == (
        'Expected keys ["product_metadata", "tool_call_duration_seconds", "tool_call_id", '
        '"training_metadata"], got ["tool_call_id"]')
    metadata = MessageMetadata()
    metadata.__setstate__('{"product_metadata": {"message_id": 3}, "training_metadata": null, '
                          '"tool_call_id": "t", "tool_call_duration_seconds": null}')
    assert metadata == MessageMetadata(MessageMetadataProduct(3), tool_call_id="t")


def test_equality_is_per_class():
    assert MessageMetadata() != MessageMetadataProduct()
    assert TrainingMetadata(1.0, True) != ToolMetadata("a", "b")
    with pytest.raises(TypeError):
        TrainingMetadata(1.0, True) < TrainingMetadata(2.0, True)  # noqa: B015
