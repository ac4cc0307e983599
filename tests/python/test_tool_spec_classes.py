"""ToolSpecJson and ToolDeclareJson."""

import pickle

import pytest

from ossel_renderers.chat import ToolDeclareJson, ToolSpecJson


def spec(name="f", parameters=None):
    return ToolSpecJson("function", name, "", {} if parameters is None else parameters)


@pytest.mark.parametrize(
    "parameters, text",
    [
        ({"type": "object", "properties": {}}, '{"type":"object","properties":{}}'),
        ({"b": 1, "a": 2}, '{"b":1,"a":2}'),
        ({"city": "Zürich"}, '{"city":"Zürich"}'),
        ({"x": float("nan")}, '{"x":NaN}'),
        ({1: "a"}, '{"1":"a"}'),
        ({}, "{}"),
    ],
)
def test_parameters_are_the_compact_json_dumps_text(parameters, text):
    assert ToolSpecJson("function", "get_weather", "Weather lookup", parameters).parameters == text


def test_dict_subclass_accepted():
    class Ordered(dict):
        pass

    assert spec(parameters=Ordered(a=1)).parameters == '{"a":1}'


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("function", "f", "", "{}"), TypeError, "'str' object is not an instance of 'dict'"),
        (("function", "f", "", []), TypeError, "'list' object is not an instance of 'dict'"),
        (("function", None, "", {}), TypeError, "'None' is not an instance of 'str'"),
        (("function", "f", "", {"x": {1, 2}}), TypeError, None),  # json.dumps's own error
        (("function", "f", ""), TypeError, None),
    ],
)
def test_constructor_refusals(args, error, text):
    with pytest.raises(error) as caught:
        ToolSpecJson(*args)
    if text is not None:
        assert str(caught.value) == text


def test_attributes_and_copy_take_text_only():
    tool = spec()
    tool.parameters = "not json"
    assert pickle.loads(pickle.dumps(tool)).parameters == "not json"
    restored = ToolSpecJson.default()
    restored.__setstate__(tool.__getstate__())
    assert restored == tool
    with pytest.raises(TypeError):
        tool.parameters = {}
    with pytest.raises(TypeError):
        tool.copy(parameters={})
    assert tool.copy(name="g").name == "g" and tool.name == "f"
    # __getnewargs__ holds text, which the constructor refuses for parameters.
    assert tool.__getnewargs__() == ("function", "f", "", "not json")
    with pytest.raises(TypeError):
        ToolSpecJson(*tool.__getnewargs__())


def test_key_order_makes_specs_unequal():
    assert spec(parameters={"a": 1, "b": 2}) != spec(parameters={"b": 2, "a": 1})


def test_declaration_holds_copies_in_order():
    first, second = spec("a"), spec("b")
    declaration = ToolDeclareJson((first, second))
    first.name = "changed"
    assert [s.name for s in declaration.tool_specs] == ["a", "b"]
    listed = declaration.tool_specs
    listed[0].name = "changed"
    listed.append(spec("c"))
    assert [s.name for s in declaration.tool_specs] == ["a", "b"]
    declaration.tool_specs = listed
    assert [s.name for s in declaration.tool_specs] == ["changed", "b", "c"]


@pytest.mark.parametrize("value", ["ab", [spec(), 5], 5, None, {"a": spec()}])
def test_declaration_refusals(value):
    with pytest.raises(TypeError):
        ToolDeclareJson(value)


def test_declaration_family():
    declaration = ToolDeclareJson([spec()])
    assert declaration.copy(...) == declaration
    assert declaration.copy([]).tool_specs == []
    assert ToolDeclareJson.default() == ToolDeclareJson([])
    assert ToolDeclareJson(*declaration.__getnewargs__()) == declaration
    assert pickle.loads(pickle.dumps(declaration)) == declaration
    restored = ToolDeclareJson.default()
    restored.__setstate__(declaration.__getstate__())
    assert restored == declaration
    assert repr(declaration) == (
        'ToolDeclareJson { tool_specs: [ToolSpecJson { type_name: "function", name: "f", '
        'description: "", parameters: "{}" }] }')


class ClaimedLength:
    """A sequence whose __len__ claims far more items than __getitem__ gives."""

    def __init__(self, items, failure=None):
        self.items, self.failure = items, failure

    def __len__(self):
        return 2**60

    def __getitem__(self, index):
        if self.failure is not None and index == len(self.items):
            raise self.failure
        return self.items[index]


def test_list_conversion_does_not_trust_a_claimed_length():
    specs = [spec("a"), spec("b")]
    assert ToolDeclareJson(ClaimedLength(specs)) == ToolDeclareJson(specs)


def test_list_conversion_propagates_an_element_memory_error():
    with pytest.raises(MemoryError):
        ToolDeclareJson(ClaimedLength([spec()], MemoryError()))


def test_list_conversion_propagates_a_memory_error_of_len():
    class Failing(ClaimedLength):
        def __len__(self):
            raise MemoryError

    with pytest.raises(MemoryError):
        ToolDeclareJson(Failing([spec()]))
