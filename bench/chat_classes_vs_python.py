#!/usr/bin/env python3
"""Time the chat classes against plain Python holding the same data, side by side in one process.

Each operation runs on our classes, on `@dataclass(slots=True)` twins of them and, where the
operation exists there, on plain `dict`s; every row prints the per-call time of each and the
ratio ours / dataclass (and ours / dict). Goals: construction, `==`, `copy` and `__getstate__`
at most the dataclass's cost; an attribute read at most 3x a slots-dataclass read; a single
object's pickle round trip at most the dataclass's; pickling a 1,000-message MessageList faster
than pickling the same data as dicts.

    PYTHONPATH=python .venv/bin/python bench/chat_classes_vs_python.py
    PYTHONPATH=python .venv/bin/python bench/chat_classes_vs_python.py --repeat 7
"""

from __future__ import annotations

import argparse
import copy
import dataclasses
import enum
import json
import pickle
from typing import Optional

from bench_timing import TwinRows
from ossel_renderers.chat import Author, AuthorKind, Message, MessageChannel, Text, ToolMetadata

try:
    from ossel_renderers.chat import MessageList
except ImportError:  # the list class is not in this build
    MessageList = None


# ------------------------------------------------------------------------- the Python twins


class PyAuthorKind(enum.IntEnum):
    User = 0
    Model = 1
    Tool = 2
    System = 3


@dataclasses.dataclass(slots=True)
class PyText:
    text: str


@dataclasses.dataclass(slots=True)
class PyAuthor:
    kind: PyAuthorKind
    name: Optional[str] = None


@dataclasses.dataclass(slots=True)
class PyMessage:
    content: PyText
    author: PyAuthor
    channel: str = ""
    channel_enum: Optional[int] = None
    message_metadata: Optional[dict] = None


@dataclasses.dataclass(slots=True)
class PyToolMetadata:
    name: str
    value: str


def py_message_to_state(message: PyMessage) -> str:
    return json.dumps(dataclasses.asdict(message), separators=(",", ":"))


def dict_message(i: int) -> dict:
    return {"author": {"kind": "User", "name": None}, "channel": "", "channel_enum": None,
            "message_metadata": None, "content": {"Text": {"text": f"message number {i}"}}}


def conversation(count: int):
    """`count` user messages as our Messages, as dataclass twins and as dicts."""
    messages = [Message(Text(f"message number {i}"), Author(AuthorKind.User))
                for i in range(count)]
    py_messages = [PyMessage(PyText(f"message number {i}"), PyAuthor(PyAuthorKind.User))
                   for i in range(count)]
    return messages, py_messages, [dict_message(i) for i in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()
    repeat, number = args.repeat, args.number

    m = Message(Text("hello there"), Author(AuthorKind.User))
    m2 = Message(Text("hello there"), Author(AuthorKind.User))
    t = Text("hello there")
    tm = ToolMetadata("city", "Paris")
    pm = PyMessage(PyText("hello there"), PyAuthor(PyAuthorKind.User))
    pm2 = PyMessage(PyText("hello there"), PyAuthor(PyAuthorKind.User))
    pt = PyText("hello there")
    ptm = PyToolMetadata("city", "Paris")
    dm = {"content": {"text": "hello there"}, "author": {"kind": 0, "name": None}, "channel": "",
          "channel_enum": None, "message_metadata": None}
    g = dict(globals(), **locals())
    time3 = TwinRows(g, number, repeat)

    print("-- construction, reads, equality, copies (per call)")
    time3("Message(Text(..), Author(User))",
          "Message(Text('hello there'), Author(AuthorKind.User))",
          "PyMessage(PyText('hello there'), PyAuthor(PyAuthorKind.User))",
          "{'content': {'text': 'hello there'}, 'author': {'kind': 0, 'name': None}, "
          "'channel': '', 'channel_enum': None, 'message_metadata': None}")
    time3("read m.channel", "m.channel", "pm.channel", "dm['channel']", n=number * 5)
    time3("read m.author", "m.author", "pm.author", "dm['author']", n=number * 5)
    time3("read m.content", "m.content", "pm.content", "dm['content']", n=number * 5)
    time3("read t.text", "t.text", "pt.text", n=number * 5)
    time3("read ToolMetadata.name", "tm.name", "ptm.name", n=number * 5)
    time3("m == m2 (equal)", "m == m2", "pm == pm2", "dm == dict(dm)")
    time3("m.copy() / dataclasses.replace", "m.copy()", "dataclasses.replace(pm)", "dict(dm)")
    time3("copy.copy", "copy.copy(m)", "copy.copy(pm)", "copy.copy(dm)")
    time3("copy.deepcopy", "copy.deepcopy(m)", "copy.deepcopy(pm)", "copy.deepcopy(dm)",
          n=number // 10)

    print("-- pickling one object (dumps + loads)")
    time3("pickle round trip, Message",
          "pickle.loads(pickle.dumps(m))", "pickle.loads(pickle.dumps(pm))",
          "pickle.loads(pickle.dumps(dm))", n=number // 4)

    print("-- state (per call)")
    state = m.__getstate__()
    py_state = py_message_to_state(pm)
    g.update(state=state, py_state=py_state)
    time3("__getstate__ / json.dumps(asdict)", "m.__getstate__()", "py_message_to_state(pm)",
          "json.dumps(dm, separators=(',', ':'))", n=number // 4)
    restorable = json.dumps({k: v for k, v in json.loads(state).items() if k != "content"},
                            separators=(",", ":"))
    g.update(restorable=restorable)
    time3("__setstate__ / json.loads", "m.__setstate__(restorable)", "json.loads(py_state)",
          "json.loads(restorable)", n=number // 4)

    print("-- 1,000 messages")
    messages, py_messages, dicts = conversation(1000)
    g.update(messages=messages, py_messages=py_messages, dicts=dicts)
    small = max(1, number // 2000)
    time3("pickle dumps+loads, list of 1,000 Message",
          "pickle.loads(pickle.dumps(messages))", "pickle.loads(pickle.dumps(py_messages))",
          "pickle.loads(pickle.dumps(dicts))", n=small)
    if MessageList is not None:
        ml = MessageList(messages)
        g.update(ml=ml)
        time3("pickle dumps+loads, MessageList of 1,000",
              "pickle.loads(pickle.dumps(ml))", "pickle.loads(pickle.dumps(py_messages))",
              "pickle.loads(pickle.dumps(dicts))", n=small)
        time3("MessageList.to_json / json.dumps",
              "ml.to_json()",
              "json.dumps([dataclasses.asdict(p) for p in py_messages], separators=(',', ':'))",
              "json.dumps({'messages': dicts}, separators=(',', ':'))", n=small)
    else:
        print("MessageList is not in this build: its rows are skipped")


if __name__ == "__main__":
    main()
