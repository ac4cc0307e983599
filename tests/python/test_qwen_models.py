"""The Qwen-family model classes Qwen3, Qwen35, Qwen38 and Nemotron3 on their real tokenizers:
constructor arguments and checks, the thinking mode each choice gives (seen in the generation
prefix of an empty conversation), presets, pickling, the one getter, and parsing."""

import inspect
import pickle

import numpy as np
import pytest

from ossel_renderers import _ossel_renderers as ext
from ossel_renderers import chat, renderers
from ossel_renderers.renderers import Nemotron3, Qwen3, Qwen35, Qwen38

CLASSES = (Qwen3, Qwen35, Qwen38, Nemotron3)

has_messages = pytest.mark.skipif(not hasattr(chat, "Message"), reason="needs the Message class")


def prompt_text(model):
    """The decoded completion prompt of an empty conversation, special tokens in brackets."""
    spans, parser = model.render_for_completion([])
    assert isinstance(parser, ext._Qwen3Parser)
    tok = model.tokenizer
    out = []
    for span in spans:
        for token in span.span.int_tokens:
            out.append(f"[{tok.decode_special(token)}]" if tok.is_special_token(token)
                       else tok.decode([token]))
    return "".join(out)


ASSISTANT = "[im_start]assistant\n"
OPENED = ASSISTANT + "[<think>]\n"
PREFILLED = ASSISTANT + "[<think>]\n\n[</think>]\n\n"
NEMOTRON_SYSTEM = "[im_start]system\n[im_end]\n"


def test_class_facts():
    assert renderers.__all__[-4:] == ["Qwen3", "Qwen35", "Qwen38", "Nemotron3"]
    assert ext._Qwen3Parser.__module__ == "ossel_renderers._ossel_renderers"
    assert ext._Qwen3Parser.__mro__[1] is ext._ParserBase
    assert ext._Qwen3Parser.__doc__ is None
    signatures = {
        Qwen3: "(strip_thinking_from_history=True, support_thinking=True, "
               "prefix_empty_thinking=False, vision=False)",
        Qwen35: "(strip_thinking_from_history=True, enable_thinking=True)",
        Qwen38: '(reasoning_effort="xhigh", support_thinking=True, '
                "strip_thinking_from_history=False)",
        Nemotron3: "(strip_thinking_from_history=True, ultra=False, reasoning_effort=None, "
                   "support_thinking=True)",
    }
    for cls, signature in signatures.items():
        assert cls.__module__ == "ossel_renderers.renderers"
        assert cls.__mro__[1] is ext._RendererBase
        assert cls.__text_signature__ == signature
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        ext._Qwen3Parser()


@pytest.mark.parametrize(
    "model, prompt",
    [
        (Qwen3(), ASSISTANT),
        (Qwen3(vision=True), OPENED),
        (Qwen3(prefix_empty_thinking=True, vision=True), PREFILLED),
        (Qwen3(support_thinking=False), ASSISTANT),
        (Qwen3.vision_instruct(), ASSISTANT),
        (Qwen3.disable_thinking(), PREFILLED),
        (Qwen35(), OPENED),
        (Qwen35(enable_thinking=False), PREFILLED),
        (Qwen35.disable_thinking(), PREFILLED),
        (Qwen38(), "[im_start]system\nReasoning effort is set to xhigh. Please think carefully "
                   "through the task, validate key assumptions, consider plausible alternatives, "
                   "and prioritize correctness, consistency, and clarity in the final answer."
                   "[im_end]\n" + OPENED),
        (Qwen38("low"), "[im_start]system\nReasoning effort is set to low. Keep your thinking "
                        "brief and focused, moving directly to the conclusion without unnecessary "
                        "elaboration.[im_end]\n" + OPENED),
        (Qwen38.medium(), OPENED),
        (Qwen38("low", support_thinking=False), PREFILLED),
        (Nemotron3(), NEMOTRON_SYSTEM + OPENED),
        (Nemotron3.disable_thinking(), NEMOTRON_SYSTEM + ASSISTANT + "[<think>][</think>]"),
        (Nemotron3.ultra_medium(), NEMOTRON_SYSTEM + OPENED),
    ],
)
def test_thinking_mode_and_effort_in_the_prompt(model, prompt):
    assert prompt_text(model) == prompt


@pytest.mark.parametrize(
    "make, exception, text",
    [
        (lambda: Qwen3(support_thinking=False, prefix_empty_thinking=True), ValueError,
         "prefix_empty_thinking requires support_thinking=True"),
        (lambda: Qwen38("high"), ValueError,
         "Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got \"high\""),
        (lambda: Qwen38("Low"), ValueError,
         "Qwen 3.8 reasoning_effort must be 'low', 'medium', or 'xhigh', got \"Low\""),
        (lambda: Qwen38(None), TypeError, "'None' is not an instance of 'str'"),
        (lambda: Nemotron3(ultra=True, reasoning_effort="low"), ValueError,
         "Nemotron 3 Ultra reasoning_effort must be 'medium' or None, got \"low\""),
        (lambda: Nemotron3(reasoning_effort="medium"), ValueError,
         "standard Nemotron 3 reasoning_effort must be 'low' or None, got \"medium\""),
        (lambda: Nemotron3(reasoning_effort=5), TypeError, "'int' object is not an instance of 'str'"),
        (lambda: Qwen3(1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: Qwen35(None), TypeError, "'None' is not an instance of 'bool'"),
        (lambda: Qwen3.vision(1), TypeError, "'int' object is not an instance of 'bool'"),
        (lambda: Qwen3(bogus=True), TypeError, None),
        (lambda: Qwen35(True, True, True), TypeError, None),
    ],
)
def test_refusals(make, exception, text):
    with pytest.raises(exception) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_numpy_booleans_and_a_str_subclass_are_accepted():
    assert Qwen35(np.bool_(False)).strip_thinking_from_history is False
    assert Qwen3(strip_thinking_from_history=np.True_).strip_thinking_from_history is True

    class Effort(str):
        pass

    assert Qwen38(Effort("low")).__reduce__()[1] == ("low", True, False)


@pytest.mark.parametrize(
    "model, args",
    [
        (Qwen3(), (True, True, False, False)),
        (Qwen3.vision(False), (False, True, False, True)),
        (Qwen3.instruct(), (True, False, False, False)),
        (Qwen3.vision_instruct(), (True, False, False, True)),
        (Qwen3.disable_thinking(strip_thinking_from_history=False), (False, True, True, False)),
        (Qwen35.disable_thinking(), (True, False)),
        (Qwen38(), ("xhigh", True, False)),
        (Qwen38.low(), ("low", True, False)),
        (Qwen38.xhigh(True), ("xhigh", True, True)),
        (Qwen38.disable_thinking(), ("medium", False, False)),
        (Nemotron3(), (True, False, None, True)),
        (Nemotron3(reasoning_effort=None), (True, False, None, True)),
        (Nemotron3.low(), (True, False, "low", True)),
        (Nemotron3.disable_thinking(), (True, False, None, False)),
        (Nemotron3.preserve_thinking_history(), (False, False, None, True)),
        (Nemotron3.ultra(), (True, True, None, True)),
        (Nemotron3.ultra_medium(), (True, True, "medium", True)),
        (Nemotron3.ultra_disable_thinking(), (True, True, None, False)),
        (Nemotron3.ultra_preserve_thinking_history(), (False, True, None, True)),
    ],
)
def test_presets_reduce_and_pickle(model, args):
    cls, reduced = model.__reduce__()
    assert cls is type(model) and reduced == args
    assert all(type(a) is bool for a in reduced if a is not None and not isinstance(a, str))
    again = pickle.loads(pickle.dumps(model))
    assert type(again) is type(model) and again.__reduce__() == (cls, args)
    assert prompt_text(again) == prompt_text(model)


@pytest.mark.parametrize("cls", [Qwen3, Qwen35, Qwen38, Nemotron3])
def test_signature_texts_agree_with_the_defaults(cls):
    """The signature texts are written by hand beside the defaults they state: the constructor's
    and every preset's defaults are what a call without arguments really takes."""
    names = list(inspect.signature(cls).parameters)
    defaults = tuple(p.default for p in inspect.signature(cls).parameters.values())
    assert cls().__reduce__()[1] == defaults
    presets = [name for name, member in vars(cls).items()
               if type(member).__name__ == "classmethod_descriptor"]
    assert presets
    for name in presets:
        preset = getattr(cls, name)
        taken = dict(zip(names, preset().__reduce__()[1]))
        for parameter in inspect.signature(preset).parameters.values():
            assert parameter.default is not inspect.Parameter.empty, (name, parameter.name)
            assert taken[parameter.name] == parameter.default, (name, parameter.name)


def test_getter_only_on_qwen3_and_qwen35():
    assert Qwen3(False).strip_thinking_from_history is False
    assert Qwen35().strip_thinking_from_history is True
    with pytest.raises(AttributeError):
        Qwen3().strip_thinking_from_history = False
    for model in (Qwen38(), Nemotron3()):
        assert not hasattr(model, "strip_thinking_from_history")


def test_stop_and_tokenizer_classes():
    for model, tokenizer_class in [(Qwen3(), "Qwen3Tokenizer"), (Qwen35(), "Qwen35Tokenizer"),
                                   (Qwen38(), "Qwen35Tokenizer"),
                                   (Nemotron3(), "Nemotron3Tokenizer")]:
        assert type(model.tokenizer).__name__ == tokenizer_class
        assert model.stop() == [model.tokenizer.encode_special("im_end")]


def test_empty_conversation_gives_no_training_example_with_strip():
    assert Qwen3().render_for_sft([]) == []
    assert len(Qwen3(False).render_for_sft([])) == 1


@has_messages
def test_parse_a_sampled_turn():
    model = Qwen35()
    tok = model.tokenizer
    _, parser = model.render_for_completion([])
    ids = (tok.encode_ordinary("hm") + [tok.encode_special("</think>")]
           + tok.encode_ordinary("\n\nhi") + [tok.encode_special("im_end")])
    messages = parser.parse_tokens(ids)
    assert [type(m.content).__name__ for m in messages] == ["Thinking", "Text", "ModelEndSampling"]


def ids_of(spans):
    return [token for span in spans for token in span.span.int_tokens]


@has_messages
def test_training_example_continues_the_completion_prompt():
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    user = Message(chat.Text("Hi"), Author(Kind.User))
    reply = [Message(chat.Thinking(" r "), Author(Kind.Model)),
             Message(chat.Text("Hello"), Author(Kind.Model),
                     message_metadata=chat.MessageMetadata(
                         training_metadata=chat.TrainingMetadata(0.5, False)))]
    model = Qwen35(False)
    prompt, _ = model.render_for_completion([user])
    [example] = model.render_for_sft([user] + reply)
    ids, weights = ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted
    assert len(ids) == len(weights)
    n = len(ids_of(prompt))
    assert ids[:n] == ids_of(prompt)
    assert set(weights[:n]) == {0.0}
    tok = model.tokenizer
    assert tok.decode(ids) == ("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\nr\n"
                               "</think>\n\nHello<|im_end|>")
    # The think block takes the thinking message's weight, the answer its own 0.5, im_end the
    # turn's largest.
    answer = len(tok.encode_ordinary("Hello"))
    assert weights[n:] == [1.0] * (len(weights) - n - answer - 1) + [0.5] * answer + [1.0]


@has_messages
def test_render_errors_are_value_errors():
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    effort = [Message(chat.ThinkingEffort(500), Author(Kind.User))]
    # (Qwen3() would train per model turn: without one it renders nothing and returns [].)
    assert Qwen3().render_for_sft(effort) == []
    for call in (Qwen3(False).render_for_sft, Qwen3().render_for_completion):
        with pytest.raises(ValueError, match="^Qwen does not implement scalar ThinkingEffort "
                                             "control$"):
            call(effort)
    produced = [Message(chat.Text("s"), Author(Kind.System)),
                Message(chat.Text("a"), Author(Kind.Model))]
    with pytest.raises(ValueError, match="a produced turn with no user message"):
        Qwen3.disable_thinking().render_for_completion(produced)


@has_messages
def test_images_need_an_image_tokenizer_and_weigh_nothing():
    Message, Author, Kind = chat.Message, chat.Author, chat.AuthorKind
    image = Message(chat.ImagePointer("a.png", chat.ImageFormat.Png, 640, 480), Author(Kind.User))
    answer = Message(chat.Text("A street."), Author(Kind.Model))
    for model in (Qwen3(vision=True), Qwen35(), Qwen38()):
        [example] = model.render_for_sft([image, answer])
        spans = [span.span for span in example.input_token_spans]
        [picture] = [s for s in spans if isinstance(s, chat.ImageAssetPointerTokenSpan)]
        assert picture.num_tokens == 300  # 640 x 480 in 32-pixel merged patches
        start = sum(len(s.int_tokens) for s in spans[:spans.index(picture)])
        assert example.per_token_loss_weight_unshifted[start:start + 300] == [0.0] * 300
    with pytest.raises(ValueError, match="^Unsupported media type: image. Configure a "
                                         "MediaHandler to handle this type.$"):
        Qwen3().render_for_completion([image])
    # Nemotron 3's vocabulary has no vision_start, which comes before the image.
    with pytest.raises(ValueError, match="^Tokenizer encoding failed: Special token not found: "
                                         "vision_start$"):
        Nemotron3().render_for_completion([image])
