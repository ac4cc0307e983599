#!/usr/bin/env python3
"""Time the tool, image, metadata, list and enumeration classes against `@dataclass` twins.

Side by side in one process, each row prints our per-call time, the twin's and the ratio
ours / twin (and ours / dict where a dict form exists). The twins are `@dataclass(slots=True)`
classes with the same fields; enumerations are compared with `enum.IntEnum`. Goals:
construction, `==` and `copy` at most the dataclass's cost; an attribute read at most 3x a
slots-dataclass read (each of our reads makes a new object); one object's pickle round trip at
most the dataclass's; a 1,000-message MessageList pickles faster than the same data as dicts.
The Message rows themselves are bench/chat_classes_vs_python.py's.

    PYTHONPATH=python .venv/bin/python bench/chat_classes_vs_dataclass.py
"""

from __future__ import annotations

import argparse
import copy
import dataclasses
import enum
import pickle
from typing import Optional

from bench_timing import TwinRows
from chat_classes_vs_python import conversation
from ossel_renderers.chat import (ImageFormat, ImagePointer, MessageList, MessageMetadata,
                                  MessageMetadataProduct, StructuredToolCall, ToolArg,
                                  TrainingMetadata)


class PyImageFormat(enum.IntEnum):
    Png = 0
    Jpeg = 1
    Webp = 2


@dataclasses.dataclass(slots=True)
class PyImagePointer:
    location: str
    format: PyImageFormat
    width: int
    height: int
    override_width: Optional[int] = None
    override_height: Optional[int] = None


@dataclasses.dataclass(slots=True)
class PyToolArg:
    name: str
    value: str


@dataclasses.dataclass(slots=True)
class PyStructuredToolCall:
    name: str
    args: list = dataclasses.field(default_factory=list)
    metadata: list = dataclasses.field(default_factory=list)
    tool_call_id: Optional[str] = None


@dataclasses.dataclass(slots=True)
class PyMessageMetadataProduct:
    message_id: Optional[int] = None


@dataclasses.dataclass(slots=True)
class PyTrainingMetadata:
    weight: float
    is_synthetic: bool


@dataclasses.dataclass(slots=True)
class PyMessageMetadata:
    product_metadata: Optional[PyMessageMetadataProduct] = None
    training_metadata: Optional[PyTrainingMetadata] = None
    tool_call_id: Optional[str] = None
    tool_call_duration_seconds: Optional[float] = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()
    repeat, number = args.repeat, args.number

    image = ImagePointer("images/cat.png", ImageFormat.Png, 640, 480)
    image2 = ImagePointer("images/cat.png", ImageFormat.Png, 640, 480)
    py_image = PyImagePointer("images/cat.png", PyImageFormat.Png, 640, 480)
    py_image2 = PyImagePointer("images/cat.png", PyImageFormat.Png, 640, 480)
    a1, a2, a3 = ToolArg("city", '"Paris"'), ToolArg("unit", '"C"'), ToolArg("days", "3")
    p1, p2, p3 = PyToolArg("city", '"Paris"'), PyToolArg("unit", '"C"'), PyToolArg("days", "3")
    call = StructuredToolCall("get_weather", [a1, a2, a3], tool_call_id="call_1")
    call2 = StructuredToolCall("get_weather", [a1, a2, a3], tool_call_id="call_1")
    py_call = PyStructuredToolCall("get_weather", [p1, p2, p3], tool_call_id="call_1")
    py_call2 = PyStructuredToolCall("get_weather", [p1, p2, p3], tool_call_id="call_1")
    meta = MessageMetadata(MessageMetadataProduct(7), TrainingMetadata(0.5, False), "call_1")
    py_meta = PyMessageMetadata(PyMessageMetadataProduct(7), PyTrainingMetadata(0.5, False),
                                "call_1")
    g = dict(globals(), **locals())
    time_row = TwinRows(g, number, repeat)

    print("-- attribute reads (per read)")
    reads = number * 5
    time_row("text: image.location", "image.location", "py_image.location", n=reads)
    time_row("int: image.width", "image.width", "py_image.width", n=reads)
    time_row("enumeration: image.format", "image.format", "py_image.format", n=reads)
    time_row("nested: meta.training_metadata", "meta.training_metadata",
             "py_meta.training_metadata", n=reads)
    time_row("list of 3: call.args", "call.args", "list(py_call.args)", n=reads)

    print("-- construction (per object)")
    time_row("ImagePointer(4 fields)", "ImagePointer('images/cat.png', ImageFormat.Png, 640, 480)",
             "PyImagePointer('images/cat.png', PyImageFormat.Png, 640, 480)")
    time_row("StructuredToolCall(name, 3 args, id)",
             "StructuredToolCall('get_weather', [a1, a2, a3], tool_call_id='call_1')",
             "PyStructuredToolCall('get_weather', [p1, p2, p3], tool_call_id='call_1')")
    time_row("MessageMetadata(nested product, training)",
             "MessageMetadata(MessageMetadataProduct(7), TrainingMetadata(0.5, False), 'c')",
             "PyMessageMetadata(PyMessageMetadataProduct(7), PyTrainingMetadata(0.5, False), "
             "'c')")

    print("-- equality, copies (per call)")
    time_row("ImagePointer ==", "image == image2", "py_image == py_image2")
    time_row("StructuredToolCall ==", "call == call2", "py_call == py_call2")
    time_row("ImagePointer.copy(width=..) / replace", "image.copy(width=1)",
             "dataclasses.replace(py_image, width=1)")
    time_row("StructuredToolCall.copy() / replace", "call.copy()", "dataclasses.replace(py_call)")
    time_row("copy.deepcopy ImagePointer", "copy.deepcopy(image)", "copy.deepcopy(py_image)",
             n=number // 10)
    time_row("copy.deepcopy MessageMetadata", "copy.deepcopy(meta)", "copy.deepcopy(py_meta)",
             n=number // 10)

    print("-- pickling one object (dumps + loads)")
    time_row("ImagePointer", "pickle.loads(pickle.dumps(image))",
             "pickle.loads(pickle.dumps(py_image))", n=number // 4)
    time_row("StructuredToolCall", "pickle.loads(pickle.dumps(call))",
             "pickle.loads(pickle.dumps(py_call))", n=number // 4)
    time_row("MessageMetadata", "pickle.loads(pickle.dumps(meta))",
             "pickle.loads(pickle.dumps(py_meta))", n=number // 4)

    print("-- enumerations against IntEnum (per call)")
    time_row("hash(member)", "hash(ImageFormat.Webp)", "hash(PyImageFormat.Webp)", n=reads)
    time_row("from_id(2) / IntEnum(2)", "ImageFormat.from_id(2)", "PyImageFormat(2)", n=reads)
    time_row("member == 2", "ImageFormat.Webp == 2", "PyImageFormat.Webp == 2", n=reads)
    g.update(d_ours={ImageFormat.Webp: 1}, d_py={PyImageFormat.Webp: 1})
    time_row("dict keyed by member", "d_ours[ImageFormat.Webp]", "d_py[PyImageFormat.Webp]",
             n=reads)

    print("-- a 1,000-message conversation")
    messages, py_messages, dicts = conversation(1000)
    ml = MessageList(messages)
    g.update(ml=ml, py_messages=py_messages, dicts=dicts)
    time_row("index ml[500]", "ml[500]", "py_messages[500]", "dicts[500]", n=reads)
    small = max(1, number // 2000)
    time_row("iterate all 1,000", "for m in ml: pass", "for m in py_messages: pass",
             "for m in dicts: pass", n=small * 10)
    time_row("pickle dumps+loads", "pickle.loads(pickle.dumps(ml))",
             "pickle.loads(pickle.dumps(py_messages))", "pickle.loads(pickle.dumps(dicts))",
             n=small)


if __name__ == "__main__":
    main()
