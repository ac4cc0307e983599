#!/usr/bin/env python3
"""Time the OpenAI-shaped conversion against a plain-Python converter doing the same walk.

Side by side in one process over a fixed corpus of 10,000 OpenAI-style message dicts (user
text, assistant text with thinking parts, assistant turns with tool calls and JSON arguments,
tool turns with name and id, a few tool declarations):
  ours    MessageList.from_oss_messages(dicts).to_oss_messages()
  python  the same walk in Python: role to author, parts to small slots objects, json.loads /
          json.dumps of every argument as the conversion does, flattening and grouping back
  floor   json.loads(json.dumps(dicts))
Each corpus is timed with and without tool calls (Python's json dominates the first). The last
row is the per-call cost of OpenAIMessage.from_oss_dict on a one-text dict against dict(d).

    PYTHONPATH=python .venv/bin/python bench/openai_vs_python.py
"""

from __future__ import annotations

import argparse
import dataclasses
import json
from typing import Optional

from bench_timing import per_call_ns, per_call_seconds
from ossel_renderers.chat import MessageList, OpenAIMessage


def corpus(size, with_tools):
    declaration = json.dumps([{"type": "function", "function": {
        "name": "get_weather", "description": "Weather of a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"},
                                                        "days": {"type": "integer"}},
                       "required": ["city"]}}}])
    out = []
    i = 0
    while len(out) < size:
        if with_tools and i % 50 == 0:
            out.append({"role": "tool_declare", "content": declaration})
        out.append({"role": "system", "content": f"You are assistant number {i}."})
        out.append({"role": "user", "content": f"Question {i}: what is the weather like today?"})
        out.append({"role": "assistant", "content": [
            {"type": "thinking", "thinking": f"The user asks question {i}; think it through."},
            {"type": "text", "text": f"Answer {i}: it depends on where you are."}]})
        if with_tools:
            call_id = f"call_{i}"
            out.append({"role": "assistant", "content": "", "tool_calls": [
                {"id": call_id, "type": "function", "function": {
                    "name": "get_weather",
                    "arguments": json.dumps({"city": f"City {i}", "days": i % 7,
                                             "units": {"temp": "C", "wind": "km/h"}})}}]})
            out.append({"role": "tool", "name": "get_weather", "tool_call_id": call_id,
                        "content": f"Sunny, {i % 30} degrees"})
        i += 1
    return out[:size]


# ------------------------------------------------------------------ the plain-Python converter


@dataclasses.dataclass(slots=True)
class Author:
    kind: str
    name: Optional[str] = None


@dataclasses.dataclass(slots=True)
class Part:
    kind: str  # text, thinking, call, declare, end
    text: str = ""
    args: Optional[list] = None
    call_id: Optional[str] = None


@dataclasses.dataclass(slots=True)
class Msg:
    author: Author
    content: Part
    tool_call_id: Optional[str] = None


ROLES = {"user": "user", "assistant": "model", "system": "system", "tool": "tool"}
BACK = {"user": "user", "model": "assistant", "system": "system", "tool": "tool"}


def py_read(d, out):
    role = d["role"]
    if role == "tool_declare":
        specs = []
        for entry in json.loads(d["content"]):
            function = entry["function"]
            specs.append((entry.get("type", "function"), function["name"],
                          function.get("description", ""),
                          json.dumps(function.get("parameters", {}), separators=(",", ":"))))
        out.append(Msg(Author("system", "tool_declare"), Part("declare", args=specs)))
        return
    name = d.get("name") if role == "tool" else None
    author = Author(ROLES[role], name)
    content = d.get("content")
    parts = []
    if content is None or isinstance(content, str):
        parts.append(Part("text", content or ""))
    else:
        for p in content:
            if p["type"] == "text":
                parts.append(Part("text", p["text"]))
            else:
                parts.append(Part("thinking", p["thinking"]))
    calls = d.get("tool_calls")
    if calls:
        for c in calls:
            f = c["function"]
            args = [(k, json.dumps(v)) for k, v in json.loads(f.get("arguments", "{}")).items()]
            parts.append(Part("call", f["name"], args, c.get("id")))
        parts = [p for p in parts if not (p.kind == "text" and not p.text)]
    call_id = d.get("tool_call_id")
    for p in parts:
        out.append(Msg(author, p, call_id))
    if author.kind == "model" and parts:
        out.append(Msg(Author("model"), Part("end")))


def py_write(author, items, call_id):
    role = "tool_declare" if author.name == "tool_declare" else BACK[author.kind]
    d = {"role": role}
    if len(items) == 1 and items[0].kind == "declare":
        d["content"] = json.dumps([
            {"type": t, "function": {"name": n, "description": s, "parameters": json.loads(p)}}
            for t, n, s, p in items[0].args], separators=(",", ":"))
        return d
    parts = [{"type": p.kind, p.kind: p.text} for p in items if p.kind != "call"]
    d["content"] = parts[0]["text"] if len(parts) == 1 and parts[0]["type"] == "text" else parts
    calls = [p for p in items if p.kind == "call"]
    if calls:
        d["tool_calls"] = [
            {"id": c.call_id, "type": "function",
             "function": {"name": c.text,
                          "arguments": json.dumps({k: json.loads(v) for k, v in c.args})}}
            for c in calls]
    if call_id is not None:
        d["tool_call_id"] = call_id
    if author.kind == "tool" and author.name is not None:
        d["name"] = author.name
    return d


def py_round_trip(dicts):
    messages = []
    for d in dicts:
        py_read(d, messages)
    out = []
    open_author, items, call_id = None, [], None
    for m in messages:
        if m.content.kind == "end":
            if open_author is not None:
                out.append(py_write(open_author, items, call_id))
            open_author = None
            continue
        a = m.author
        if (open_author is not None and a.kind == open_author.kind and a.kind != "tool"
                and (a.name == open_author.name or a.kind == "model")):
            items.append(m.content)
            continue
        if open_author is not None:
            out.append(py_write(open_author, items, call_id))
        open_author, items, call_id = a, [m.content], m.tool_call_id
    if open_author is not None:
        out.append(py_write(open_author, items, call_id))
    return out


def ours_round_trip(dicts):
    return MessageList.from_oss_messages(dicts).to_oss_messages()


def floor(dicts):
    return json.loads(json.dumps(dicts))


def best(function, argument, repeat):
    return per_call_seconds(lambda: function(argument), 1, repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=200_000)
    args = parser.parse_args()

    for with_tools in (True, False):
        dicts = corpus(args.size, with_tools)
        expected = ours_round_trip(dicts)
        assert py_round_trip(dicts) == expected, "the Python converter must agree with ours"
        ours = best(ours_round_trip, dicts, args.repeat)
        python = best(py_round_trip, dicts, args.repeat)
        json_floor = best(floor, dicts, args.repeat)
        label = "with tool calls" if with_tools else "without tool calls"
        print(f"{args.size} dicts {label:<20} ours {ours * 1e3:8.2f} ms   python "
              f"{python * 1e3:8.2f} ms   json floor {json_floor * 1e3:8.2f} ms   "
              f"ours/python {ours / python:5.2f}   ours/floor {ours / json_floor:5.2f}")

    one = {"role": "user", "content": "hello there"}
    namespace = {"from_oss_dict": OpenAIMessage.from_oss_dict, "one": one}
    ours_ns = per_call_ns("from_oss_dict(one)", args.number, args.repeat, namespace)
    dict_ns = per_call_ns("dict(one)", args.number, args.repeat, namespace)
    print(f"OpenAIMessage.from_oss_dict(one text)        ours {ours_ns:8.1f} ns   dict(d) "
          f"{dict_ns:8.1f} ns   ratio {ours_ns / dict_ns:5.2f}")


if __name__ == "__main__":
    main()
