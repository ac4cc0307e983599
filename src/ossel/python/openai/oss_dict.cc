// The message dictionary reader and writer. Dictionaries are read with the dict's own lookup
// (a key present with None is present); lists are read by position with their size read again
// at every step, since json.dumps and the image probe run Python code.
#include "ossel/python/openai/oss_dict.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "ossel/base/debug_text.h"
#include "ossel/base/json.h"
#include "ossel/media/data_uri.h"
#include "ossel/python/core/convert.h"
#include "ossel/python/core/enum_class.h"
#include "ossel/python/core/errors.h"
#include "ossel/python/openai/media_probe.h"

namespace ossel::python {
namespace {

// A dictionary key, interned on first use and kept for the process (interpreter lock held).
struct Key {
  // The key's name as text; the Python string is made from it only when get first runs.
  const char* text;
  PyObject* str = nullptr;
  // While str is still null, each call tries to intern again. A failed intern returns nullptr with
  // a Python error pending, so every caller checks the result before using it.
  PyObject* get() {
    if (str == nullptr) str = PyUnicode_InternFromString(text);
    return str;
  }
};

// constinit makes these plain constant-initialized statics with no startup code. No Python object
// exists until a key's get first runs, which is after the interpreter is up.
constinit Key kRole{"role"};
constinit Key kName{"name"};
constinit Key kContent{"content"};
constinit Key kToolCalls{"tool_calls"};
constinit Key kToolCallId{"tool_call_id"};
constinit Key kType{"type"};
constinit Key kText{"text"};
constinit Key kThinking{"thinking"};
constinit Key kImageUrl{"image_url"};
constinit Key kInputAudio{"input_audio"};
constinit Key kUrl{"url"};
constinit Key kWidth{"width"};
constinit Key kHeight{"height"};
constinit Key kFormat{"format"};
constinit Key kData{"data"};
constinit Key kNumFrames{"num_frames"};
constinit Key kSampleRate{"sample_rate"};
constinit Key kFunction{"function"};
constinit Key kArguments{"arguments"};
constinit Key kId{"id"};

// The value under `key` (a new reference), a null PyRef when absent, or the lookup's error.
PyResult<PyRef> lookup(PyObject* dict, Key& key) {
  PyObject* name = key.get();
  if (name == nullptr) return raised();
  // PyDict_GetItemWithError gives back a borrowed pointer. Null with no error pending means the
  // key is absent; null with an error pending means the lookup itself failed, so the two cases are
  // split here.
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (found == nullptr) {
    if (PyErr_Occurred() != nullptr) return raised();
    return PyRef();
  }
  // Holding our own reference keeps the value alive even if Python code that runs later in this
  // reader removes it from the dict.
  return PyRef::borrow(found);
}

// A member of a tool call or its function: the dict lookup for a dict, item access otherwise,
// where an Exception subclass means "absent" (interruptions and exits propagate).
PyResult<PyRef> member(PyObject* object, Key& key) {
  // A dict, including a subclass, is read through the plain dict lookup, so a subclass's own
  // __getitem__ is not consulted.
  if (PyDict_Check(object)) return lookup(object, key);
  PyObject* name = key.get();
  if (name == nullptr) return raised();
  // Any other object goes through the subscript protocol, which may run Python code.
  PyRef value = PyRef::steal(PyObject_GetItem(object, name));
  if (!value) {
    // KeyError, TypeError and other Exception subclasses count as absent. KeyboardInterrupt and
    // SystemExit are not Exception subclasses, so they stay pending and are returned.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    // Clearing the error lets the null PyRef below mean absent rather than failed.
    PyErr_Clear();
  }
  return value;
}

// Sets the ValueError and returns the marker, so a function returning any PyResult can write
// return value_error(...).
std::unexpected<Raised> value_error(std::string_view text) {
  raise_message(PyExc_ValueError, text);
  return raised();
}

// The str that a lookup `found`, as text: the lookup's error, ValueError(missing) when it found
// nothing, or the conversion's refusal.
PyResult<std::string> required_text(PyResult<PyRef> found, std::string_view missing) {
  // The lookup's error is already pending; it is only forwarded.
  if (!found) return raised();
  // A key present with None is not absent here; None goes on to the str conversion.
  if (!*found) return value_error(missing);
  return from_py<std::string>(found->get());
}

PyResult<std::uint32_t> to_u32(PyObject* object) { return from_py<std::uint32_t>(object); }

// json.dumps(value) with the module's defaults; the result must be a str.
PyResult<std::string> json_dumps(PyObject* value) {
  // The json module's dumps is looked up on every call.
  PyRef dumps = module_attribute("json", "dumps");
  if (!dumps) return raised();
  PyRef text = call_one(dumps.get(), value);
  if (!text) return raised();
  return from_py<std::string>(text.get());
}

// Unlike json_dumps, this returns a bare PyRef: on failure it is null, with json.loads's error
// (for example a decode error) left pending.
PyRef json_loads(PyObject* text) {
  PyRef loads = module_attribute("json", "loads");
  if (!loads) return {};
  return call_one(loads.get(), text);
}

// ----------------------------------------------------------------------------------- reading

PyResult<Content> read_image_url(PyObject* value) {
  // Two accepted forms: a dict with 'url' plus optional size and format, or a bare str used as the
  // location.
  std::string location;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> format;
  if (PyDict_Check(value)) {
    PyResult<std::string> text =
        required_text(lookup(value, kUrl), "image_url object missing 'url' field");
    if (!text) return raised();
    location = std::move(*text);
    PyResult<PyRef> given_width = lookup(value, kWidth);
    if (!given_width) return raised();
    PyResult<PyRef> given_height = lookup(value, kHeight);
    if (!given_height) return raised();
    // Explicit size is used only when both width and height are present; one alone is ignored, and
    // 'format' is read only in that case.
    if (*given_width && *given_height) {
      PyResult<PyRef> given_format = lookup(value, kFormat);
      if (!given_format) return raised();
      if (*given_format) {
        PyResult<std::string> name = from_py<std::string>(given_format->get());
        if (!name) return raised();
        format = std::move(*name);
      }
      // The format string is converted before the sizes, so a non-str format is reported ahead of
      // a bad width.
      PyResult<std::uint32_t> w = to_u32(given_width->get());
      if (!w) return raised();
      PyResult<std::uint32_t> h = to_u32(given_height->get());
      if (!h) return raised();
      width = *w;
      height = *h;
    }
  } else if (PyUnicode_Check(value)) {
    PyResult<std::string> text = from_py<std::string>(value);
    if (!text) return raised();
    location = std::move(*text);
  } else {
    return value_error("image_url must be a {'url': str} object or a string");
  }

  ImagePointer image;
  // The probe of the location decides first. When it recognizes the bytes, any explicit width,
  // height and format are ignored.
  PyResult<std::optional<ProbedImage>> probed = probe_image_bytes(location);
  if (!probed) return raised();
  if (*probed) {
    image.width = (*probed)->width;
    image.height = (*probed)->height;
    image.format = image_format_of_probe((*probed)->format_name);
  } else if (!width || !height) {
    return value_error(fmt::format(
        "from_oss only supports base64 data: URI images (bytes embedded inline); "
        "remote/unfetchable image_url location {} must be materialized into a data: URI first, "
        "or carry explicit width/height",
        debug_text::quoted(location)));
  } else {
    image.width = *width;
    image.height = *height;
    if (format) {
      // Matching is done on the lowercased name, so "PNG" and "png" both select kPng.
      std::string lowered = detail::lowercase_name(*format);
      if (lowered == "png") {
        image.format = ImageFormat::kPng;
      } else if (lowered == "jpeg") {
        image.format = ImageFormat::kJpeg;
      } else if (lowered == "webp") {
        image.format = ImageFormat::kWebp;
      } else {
        // Any other name, such as "gif", is reported by raise_no_enum_name using the spelling as
        // given.
        detail::raise_no_enum_name(*format);
        return raised();
      }
    }
  }
  // The location is moved only here because the error message above still reads it.
  image.location = std::move(location);
  return Content(std::move(image));
}

// base64.b64decode(data, validate=True) as bytes; a failure (an Exception) becomes the
// "not valid base64" ValueError.
PyResult<PyRef> decode_audio_data(PyObject* data) {
  PyRef decode = module_attribute("base64", "b64decode");
  PyRef decoded;
  // If fetching b64decode or building its arguments fails, decoded stays null with that error
  // pending, and it is handled by the same check below.
  if (decode) {
    PyRef positional = PyRef::steal(PyTuple_Pack(1, data));
    PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "validate", Py_True));
    if (positional && keywords) {
      decoded = PyRef::steal(PyObject_Call(decode.get(), positional.get(), keywords.get()));
    }
  }
  if (!decoded) {
    // Non-Exception errors propagate unchanged. An Exception's text is folded into the ValueError
    // message.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return raised();
    return value_error(
        fmt::format("input_audio 'data' is not valid base64: {}", take_exception_text()));
  }
  // The decoded value is passed through to_bytes before it is returned.
  return to_bytes(decoded.get());
}

PyResult<Content> read_input_audio(PyObject* value) {
  if (!PyDict_Check(value)) {
    return value_error("input_audio must be a {'data': str, 'format': str} object");
  }
  PyResult<std::string> data_text =
      required_text(lookup(value, kData), "input_audio requires a 'data' field");
  if (!data_text) return raised();
  PyResult<std::string> format_text =
      required_text(lookup(value, kFormat), "input_audio missing 'format' field");
  if (!format_text) return raised();
  // The lowercased name drives both the MIME lookup and the format choice, so "WAV" is read as
  // wav.
  std::string lowered = detail::lowercase_name(*format_text);
  std::optional<std::string_view> mime = audio_mime_type(lowered);
  if (!mime) {
    return value_error(fmt::format("Unsupported input_audio format {}; expected wav, mp3, or flac",
                                   debug_text::quoted(lowered)));
  }
  // The base64 decoder is given a fresh str built from the converted text.
  PyRef data_str = str_from_utf8(*data_text);
  if (!data_str) return raised();
  PyResult<PyRef> bytes = decode_audio_data(data_str.get());
  if (!bytes) return raised();

  AudioPointer audio;
  // For wav, frame count and sample rate come from the decoded bytes; any 'num_frames' or
  // 'sample_rate' in the dict is not read.
  if (lowered == "wav") {
    audio.format = AudioFormat::kWav;
    PyResult<WavInfo> info = read_wav_info(bytes->get());
    if (!info) return raised();
    audio.num_frames = info->num_frames;
    audio.sample_rate = info->sample_rate;
  } else {
    // Any accepted name other than wav and mp3 is stored as kFlac.
    audio.format = lowered == "mp3" ? AudioFormat::kMp3 : AudioFormat::kFlac;
    PyResult<PyRef> frames = lookup(value, kNumFrames);
    if (!frames) return raised();
    PyResult<PyRef> rate = lookup(value, kSampleRate);
    if (!rate) return raised();
    // Both fields are required. For example, mp3 with 'num_frames' but no 'sample_rate' is
    // refused.
    if (!*frames || !*rate) {
      return value_error(fmt::format(
          "input_audio with {} data must carry explicit 'num_frames' and 'sample_rate' (only wav "
          "metadata can be derived from the bytes here)",
          debug_text::quoted(lowered)));
    }
    PyResult<std::uint32_t> frame_count = to_u32(frames->get());
    if (!frame_count) return raised();
    PyResult<std::uint32_t> sample_rate = to_u32(rate->get());
    if (!sample_rate) return raised();
    audio.num_frames = *frame_count;
    audio.sample_rate = *sample_rate;
  }
  // This check covers both the rate read from a wav header and an explicit rate.
  if (audio.sample_rate == 0) {
    return value_error(fmt::format(
        "input_audio ({}) has sample_rate 0; a real sample rate is required", lowered));
  }
  // The stored location is rebuilt from the MIME type and the original base64 text; for example,
  // data "abcd" becomes "data:<mime>;base64,abcd".
  audio.location = fmt::format("data:{};base64,{}", *mime, *data_text);
  return Content(std::move(audio));
}

// The element `index` of a list, or a null PyRef once the list has become shorter.
PyRef list_item(PyObject* list, Py_ssize_t index) {
  // The size is read on each call, so a list that Python code shortened during earlier steps ends
  // the walk instead of being read past its end. Elements added meanwhile are reached.
  if (index >= PyList_GET_SIZE(list)) return {};
  // Taking our own reference keeps the element alive if it is later removed from the list.
  return PyRef::borrow(PyList_GET_ITEM(list, index));
}

}  // namespace

// part must be a dict, because every read goes through lookup. Callers check this before calling.
PyResult<Content> parse_oss_content_part(PyObject* part) {
  PyResult<std::string> type_text =
      required_text(lookup(part, kType), "ContentPart missing 'type' field");
  if (!type_text) return raised();

  // Each supported type picks a kind, the key that carries its value, and the error message used
  // when that key is missing.
  enum class Kind { kText, kThinking, kToolError, kImage, kAudio };
  Kind kind;
  Key* required;
  const char* missing;
  if (*type_text == "text") {
    // The comma operator sets all three in one statement.
    kind = Kind::kText, required = &kText, missing = "TextPart missing 'text' field";
  } else if (*type_text == "thinking") {
    kind = Kind::kThinking, required = &kThinking, missing = "ThinkingPart missing 'thinking' field";
  } else if (*type_text == "tool_error") {
    // tool_error parts carry their text under "text", the same key as text parts.
    kind = Kind::kToolError, required = &kText, missing = "ToolErrorPart missing 'text' field";
  } else if (*type_text == "image_url") {
    kind = Kind::kImage, required = &kImageUrl, missing = "ImagePart missing 'image_url' field";
  } else if (*type_text == "input_audio") {
    kind = Kind::kAudio, required = &kInputAudio,
    missing = "AudioPart missing 'input_audio' field";
  } else {
    return value_error(
        fmt::format("Unsupported content part type: {}", debug_text::quoted(*type_text)));
  }
  PyResult<PyRef> value = lookup(part, *required);
  if (!value) return raised();
  if (!*value) return value_error(missing);
  // Images and audio have their own readers; the three text-like kinds fall through to the str
  // conversion below.
  switch (kind) {
    case Kind::kImage:
      return read_image_url(value->get());
    case Kind::kAudio:
      return read_input_audio(value->get());
    default:
      break;
  }
  // The value must convert to str; a present None is passed on to the conversion rather than
  // treated as absent.
  PyResult<std::string> text = from_py<std::string>(value->get());
  if (!text) return raised();
  if (kind == Kind::kText) return Content(Text{std::move(*text)});
  if (kind == Kind::kThinking) return Content(Thinking{std::move(*text)});
  return Content(ToolError{std::move(*text)});
}

// call may be a dict or any subscriptable object; member reads both the call and its function.
PyResult<InvokeTool> parse_oss_tool_call(PyObject* call) {
  PyResult<PyRef> function = member(call, kFunction);
  if (!function) return raised();
  if (!*function) return value_error("tool_call missing 'function'");
  PyResult<std::string> name_text =
      required_text(member(function->get(), kName), "tool_call function missing 'name'");
  if (!name_text) return raised();
  InvokeTool tool;
  tool.name = std::move(*name_text);

  // Absent arguments become "{}", a str is kept as-is, and anything else is dumped to JSON first,
  // so every form goes through json.loads below. For example, the dict {"city": "Paris"} is dumped
  // to text and then decoded again.
  PyResult<PyRef> arguments = member(function->get(), kArguments);
  if (!arguments) return raised();
  PyRef arguments_text;
  if (!*arguments) {
    arguments_text = str_from_utf8("{}");
  } else if (PyUnicode_Check(arguments->get())) {
    arguments_text = *arguments;
  } else {
    PyResult<std::string> dumped = json_dumps(arguments->get());
    if (!dumped) return raised();
    arguments_text = str_from_utf8(*dumped);
  }
  if (!arguments_text) return raised();

  // The id is kept only when it is a str; any other value is ignored.
  PyResult<PyRef> id = member(call, kId);
  if (!id) return raised();
  if (*id && PyUnicode_Check(id->get())) {
    PyResult<std::string> id_text = from_py<std::string>(id->get());
    if (!id_text) return raised();
    tool.tool_call_id = std::move(*id_text);
  }

  // Text that is not valid JSON fails inside json.loads with its error pending. Valid JSON that is
  // not an object, such as "[1]", is refused below.
  PyRef decoded = json_loads(arguments_text.get());
  if (!decoded) return raised();
  if (!PyDict_Check(decoded.get())) {
    return value_error("tool_call arguments must decode to a JSON object");
  }
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  tool.args.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(decoded.get())));
  // PyDict_Next yields borrowed pointers. The held references keep the key and value alive while
  // from_py and json.dumps run Python code.
  while (PyDict_Next(decoded.get(), &position, &key, &value)) {
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    PyResult<std::string> arg_name = from_py<std::string>(held_key.get());
    if (!arg_name) return raised();
    // Each value is stored as its own JSON text, in the dict's insertion order. For example, 3
    // becomes "3" and "x" becomes "\"x\"".
    PyResult<std::string> arg_value = json_dumps(held_value.get());
    if (!arg_value) return raised();
    tool.args.push_back(ToolArg{std::move(*arg_name), std::move(*arg_value)});
  }
  return tool;
}

// Declarations are read with the project's JSON reader rather than Python's json module.
PyResult<ToolDeclareJson> decode_tool_declare_content(std::string_view text) {
  std::expected<json::Value, json::Error> parsed = json::parse(text);
  if (!parsed) {
    return value_error(
        fmt::format("tool_declare content must be valid JSON: {}", parsed.error().text()));
  }
  const json::Array* entries = parsed->as_array();
  if (entries == nullptr) return value_error("tool_declare content must decode to a JSON list");
  ToolDeclareJson declaration;
  declaration.tool_specs.reserve(entries->size());
  for (const json::Value& entry : *entries) {
    if (!entry.is_object()) return value_error("tool_declare entry must be a dict");
    const json::Value* function = entry.find("function");
    if (function == nullptr || !function->is_object()) {
      return value_error("tool_declare entry missing object 'function'");
    }
    const json::Value* name = function->find("name");
    if (name == nullptr || !name->is_string()) {
      return value_error("tool_declare function missing 'name'");
    }
    ToolSpecJson spec;
    spec.name = name->string();
    const json::Value* description = function->find("description");
    // A description that is not a string is ignored rather than refused.
    if (description != nullptr && description->is_string()) spec.description = description->string();
    const json::Value* type = entry.find("type");
    // A missing or non-string "type" defaults to "function".
    spec.type_name = type != nullptr && type->is_string() ? type->string() : "function";
    const json::Value* parameters = function->find("parameters");
    // Absent parameters become "{}". A present object is re-serialized as compact text; any other
    // JSON type is refused.
    if (parameters == nullptr) {
      spec.parameters = "{}";
    } else if (!parameters->is_object()) {
      return value_error("tool_declare function 'parameters' must be a dict");
    } else {
      spec.parameters = json::to_string(*parameters);
    }
    declaration.tool_specs.push_back(std::move(spec));
  }
  return declaration;
}

PyResult<OpenAIMessage> parse_oss_message_dict(PyObject* dict) {
  PyResult<std::string> role_text =
      required_text(lookup(dict, kRole), "Message missing 'role' field");
  if (!role_text) return raised();

  OpenAIMessage turn;
  // A tool_declare message returns early: its name, tool_calls and tool_call_id are never read,
  // and its single content item is the declaration.
  if (*role_text == "tool_declare") {
    PyResult<PyRef> content = lookup(dict, kContent);
    if (!content) return raised();
    // Unlike the other roles, content that is None counts as missing here.
    if (!*content || content->get() == Py_None) {
      return value_error("tool_declare message missing 'content'");
    }
    if (!PyUnicode_Check(content->get())) {
      return value_error("tool_declare 'content' must be a JSON string");
    }
    PyResult<std::string> text = from_py<std::string>(content->get());
    if (!text) return raised();
    PyResult<ToolDeclareJson> declaration = decode_tool_declare_content(*text);
    if (!declaration) return raised();
    turn.content.emplace_back(std::move(*declaration));
    turn.author = Author{AuthorKind::kSystem, std::string("tool_declare")};
    return turn;
  }
  if (*role_text == "user") {
    turn.author.kind = AuthorKind::kUser;
  } else if (*role_text == "assistant") {
    turn.author.kind = AuthorKind::kModel;
  } else if (*role_text == "system") {
    turn.author.kind = AuthorKind::kSystem;
  } else if (*role_text == "tool") {
    turn.author.kind = AuthorKind::kTool;
    // Only the tool role reads 'name'; a value that is not a str is ignored.
    PyResult<PyRef> name = lookup(dict, kName);
    if (!name) return raised();
    if (*name && PyUnicode_Check(name->get())) {
      PyResult<std::string> name_text = from_py<std::string>(name->get());
      if (!name_text) return raised();
      // The same name is copied into author.name and moved into tool_name.
      turn.author.name = *name_text;
      turn.tool_name = std::move(*name_text);
    }
  } else {
    return value_error(fmt::format("Unsupported role: {}", *role_text));
  }

  PyResult<PyRef> content = lookup(dict, kContent);
  if (!content) return raised();
  // Missing or None content gives one empty Text, which is removed further down if the message has
  // tool calls.
  if (!*content || content->get() == Py_None) {
    turn.content.emplace_back(Text{});
  } else if (PyUnicode_Check(content->get())) {
    PyResult<std::string> text = from_py<std::string>(content->get());
    if (!text) return raised();
    turn.content.emplace_back(Text{std::move(*text)});
  } else if (PyList_Check(content->get())) {
    PyObject* parts = content->get();
    // This first pass checks every element before any part is parsed, so a non-dict element fails
    // before any part's Python code (json, image probe) runs.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
      PyObject* part = PyList_GET_ITEM(parts, i);
      if (!PyDict_Check(part)) {
        raise_not_instance(part, "dict");
        return raised();
      }
    }
    turn.content.reserve(static_cast<std::size_t>(PyList_GET_SIZE(parts)));
    // The second pass reads by position with the size checked at each step, because reading parts
    // runs Python code that may change the list.
    for (Py_ssize_t i = 0;; ++i) {
      PyRef part = list_item(parts, i);
      if (!part) break;
      if (!PyDict_Check(part.get())) {  // the list changed while earlier parts were read
        raise_not_instance(part.get(), "dict");
        return raised();
      }
      PyResult<Content> item = parse_oss_content_part(part.get());
      if (!item) return raised();
      turn.content.push_back(std::move(*item));
    }
  } else {
    return value_error("Message 'content' must be a string or list of ContentPart dicts");
  }

  // A missing or None 'tool_calls' means no calls; any other value must be a list.
  PyResult<PyRef> calls = lookup(dict, kToolCalls);
  if (!calls) return raised();
  bool any_call = false;
  if (*calls && calls->get() != Py_None) {
    if (!PyList_Check(calls->get())) {
      raise_not_instance(calls->get(), "list");
      return raised();
    }
    // Elements are not checked to be dicts, because parse_oss_tool_call also accepts other
    // subscriptable objects.
    for (Py_ssize_t i = 0;; ++i) {
      PyRef call = list_item(calls->get(), i);
      if (!call) break;
      PyResult<InvokeTool> tool = parse_oss_tool_call(call.get());
      if (!tool) return raised();
      turn.content.emplace_back(std::move(*tool));
      any_call = true;
    }
  }
  if (any_call) {  // content parts are never calls
    // Every empty Text is dropped, including empty text parts from a content list. For example,
    // content "" with one tool call leaves only the InvokeTool.
    std::erase_if(turn.content, [](const Content& item) {
      const Text* text = item.get_if<Text>();
      return text != nullptr && text->text.empty();
    });
  }

  // tool_call_id is read for every role except tool_declare, and only a str is kept.
  PyResult<PyRef> id = lookup(dict, kToolCallId);
  if (!id) return raised();
  if (*id && PyUnicode_Check(id->get())) {
    PyResult<std::string> id_text = from_py<std::string>(id->get());
    if (!id_text) return raised();
    turn.tool_call_id = std::move(*id_text);
  }
  return turn;
}

PyResult<std::vector<OpenAIMessage>> parse_oss_message_list(PyObject* messages,
                                                            std::string_view parameter) {
  if (!PyList_Check(messages)) {
    raise_not_instance(messages, "list");
    add_argument_note(parameter);
    return raised();
  }
  // The count is taken once, so elements appended during reading are skipped. list_item still
  // stops early if the list shrinks.
  const Py_ssize_t count = PyList_GET_SIZE(messages);
  std::vector<OpenAIMessage> turns;
  turns.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = list_item(messages, i);
    if (!item) break;
    if (!PyDict_Check(item.get())) {
      // Only type errors at this level get the parameter note; errors from inside a message are
      // returned without it.
      raise_not_instance(item.get(), "dict");
      add_argument_note(parameter);
      return raised();
    }
    PyResult<OpenAIMessage> turn = parse_oss_message_dict(item.get());
    if (!turn) return raised();
    turns.push_back(std::move(*turn));
  }
  return turns;
}

// ----------------------------------------------------------------------------------- writing

namespace {

// Returns false, with an error assumed pending, when interning fails or value is null. Callers can
// therefore pass a constructor result straight in, for example set(d, k, str_from_utf8(x)), and
// check once. value is released when this returns; PyDict_SetItem keeps its own reference.
bool set(PyObject* dict, Key& key, PyRef value) {
  PyObject* name = key.get();
  if (name == nullptr || !value) return false;
  return PyDict_SetItem(dict, name, value.get()) == 0;
}

// {"type": key, key: value}: the "text", "thinking", "image_url" and "input_audio" parts.
PyRef typed_part(Key& key, PyRef value) {
  // For example, typed_part(kText, "hi") builds {"type": "text", "text": "hi"}.
  PyRef part = PyRef::steal(PyDict_New());
  if (!part) return {};
  // The interned key string itself is used as the "type" value.
  if (!set(part.get(), kType, PyRef::borrow(key.get())) ||
      !set(part.get(), key, std::move(value))) {
    return {};
  }
  return part;
}

PyRef no_representation(std::string_view variant) {
  raise_message(PyExc_ValueError,
                fmt::format("content `{}` has no OpenAI representation and cannot be serialized "
                            "to an OpenAI message",
                            variant));
  return {};
}

PyRef image_part(const ImagePointer& image) {
  PyRef url = PyRef::steal(PyDict_New());
  if (!url || !set(url.get(), kUrl, str_from_utf8(image.location))) return {};
  // A data: URI is written with its url only, since the reader can probe the bytes. Any other
  // location also carries width, height and the lowercased format name, the fields read_image_url
  // needs when the probe finds nothing.
  if (!image.location.starts_with("data:")) {
    if (!set(url.get(), kWidth, to_py(image.width)) ||
        !set(url.get(), kHeight, to_py(image.height)) ||
        !set(url.get(), kFormat,
             str_from_utf8(detail::lowercase_name(image_format_name(image.format))))) {
      return {};
    }
  }
  return typed_part(kImageUrl, std::move(url));
}

PyRef audio_part(const AudioPointer& audio) {
  // Only wav is written, because no num_frames or sample_rate is emitted, and read_input_audio can
  // derive those only for wav.
  if (audio.format != AudioFormat::kWav) return no_representation("AudioPointer");
  std::optional<std::string_view> payload = split_data_uri(audio.location);
  if (!payload) {
    raise_message(PyExc_ValueError,
                  "input audio must use an inline base64 data URI to be serialized to an OpenAI "
                  "message");
    return {};
  }
  PyRef inner = PyRef::steal(PyDict_New());
  if (!inner || !set(inner.get(), kData, str_from_utf8(*payload)) ||
      !set(inner.get(), kFormat, str_from_utf8("wav"))) {
    return {};
  }
  return typed_part(kInputAudio, std::move(inner));
}

PyRef write_oss_content_part(const Content& item) {
  return std::visit(
      [](const auto& value) -> PyRef {
        using T = std::decay_t<decltype(value)>;
        // Text and ToolError are both written as "text" parts, so a ToolError is read back as
        // Text.
        if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, ToolError>) {
          return typed_part(kText, str_from_utf8(value.text));
        } else if constexpr (std::is_same_v<T, Thinking>) {
          return typed_part(kThinking, str_from_utf8(value.text));
        } else if constexpr (std::is_same_v<T, ModelEndSampling>) {
          PyRef part = PyRef::steal(PyDict_New());
          if (!part || !set(part.get(), kType, str_from_utf8("model_end_sampling"))) return {};
          return part;
        } else if constexpr (std::is_same_v<T, ImagePointer>) {
          return image_part(value);
        } else if constexpr (std::is_same_v<T, AudioPointer>) {
          return audio_part(value);
        } else if constexpr (std::is_same_v<T, ThinkingEffort>) {
          return no_representation("ThinkingEffort");
        } else if constexpr (std::is_same_v<T, ToolDeclareJson>) {
          return no_representation("ToolDeclareJson");
        } else {
          // Any other alternative breaks compilation here, so a new Content type must be given a
          // branch.
          static_assert(std::is_same_v<T, InvokeTool>);
          return PyRef();  // never asked: calls are written under "tool_calls"
        }
      },
      item.as_variant());
}

}  // namespace

bool has_tool_calls(const std::vector<Content>& content) {
  return std::any_of(content.begin(), content.end(),
                     [](const Content& item) { return item.is<InvokeTool>(); });
}

PyResult<std::string> write_tool_declare(const ToolDeclareJson& declaration) {
  json::Array entries;
  entries.reserve(declaration.tool_specs.size());
  for (const ToolSpecJson& spec : declaration.tool_specs) {
    json::Value parameters = json::Object();
    // An empty parameters string is written as an empty JSON object.
    if (!spec.parameters.empty()) {
      std::expected<json::Value, json::Error> parsed = json::parse(spec.parameters);
      if (!parsed) {
        return value_error(
            fmt::format("could not parse tool parameters: {}", parsed.error().text()));
      }
      parameters = std::move(*parsed);
    }
    json::Object function;
    function.insert_or_assign("name", spec.name);
    // The description is always written, even when empty.
    function.insert_or_assign("description", spec.description);
    function.insert_or_assign("parameters", std::move(parameters));
    json::Object entry;
    entry.insert_or_assign("type", spec.type_name);
    entry.insert_or_assign("function", std::move(function));
    entries.emplace_back(std::move(entry));
  }
  // The compact writer cannot fail on a value it is given (non-finite floats become null).
  return json::to_string(json::Value(std::move(entries)));
}

PyRef encode_oss_content(const std::vector<Content>& content) {
  // Only content made of exactly one ToolDeclareJson becomes its JSON text, which is the form the
  // tool_declare reader expects.
  if (content.size() == 1) {
    if (const auto* declaration = content[0].get_if<ToolDeclareJson>()) {
      PyResult<std::string> text = write_tool_declare(*declaration);
      if (!text) return {};
      return str_from_utf8(*text);
    }
  }
  // Tool calls are left out of content. only ends up pointing at the last non-call item.
  std::size_t parts = 0;
  const Content* only = nullptr;
  for (const Content& item : content) {
    if (item.is<InvokeTool>()) continue;
    ++parts;
    only = &item;
  }
  // A lone text-like part collapses to its text.
  if (parts == 1) {
    if (const auto* text = only->get_if<Text>()) return str_from_utf8(text->text);
    if (const auto* error = only->get_if<ToolError>()) return str_from_utf8(error->text);
  }
  // Anything else becomes a list. Content made only of calls, or no content at all, gives an empty
  // list.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const Content& item : content) {
    if (item.is<InvokeTool>()) continue;
    PyRef part = write_oss_content_part(item);
    if (!part || PyList_Append(list.get(), part.get()) != 0) return {};
  }
  return list;
}

PyRef emit_oss_tool_calls(const std::vector<Content>& content) {
  PyRef calls = PyRef::steal(PyList_New(0));
  if (!calls) return {};
  for (const Content& item : content) {
    const InvokeTool* tool = item.get_if<InvokeTool>();
    if (tool == nullptr) continue;
    // An InvokeTool holding raw text has no name and args to write.
    if (tool->text) {
      raise_message(PyExc_ValueError,
                    "InvokeTool carries raw text rather than a name and args, which has no "
                    "OpenAI tool_call form");
      return {};
    }
    // Each stored JSON text is decoded, and the whole dict is dumped once. For example, ("city",
    // "\"Paris\"") becomes {"city": "Paris"}; a repeated name keeps its last value.
    PyRef arguments = PyRef::steal(PyDict_New());
    if (!arguments) return {};
    for (const ToolArg& argument : tool->args) {
      PyRef text = str_from_utf8(argument.value);
      if (!text) return {};
      PyRef value = json_loads(text.get());
      if (!value) return {};
      PyRef name = str_from_utf8(argument.name);
      if (!name || PyDict_SetItem(arguments.get(), name.get(), value.get()) != 0) return {};
    }
    PyResult<std::string> arguments_text = json_dumps(arguments.get());
    if (!arguments_text) return {};
    PyRef function = PyRef::steal(PyDict_New());
    if (!function || !set(function.get(), kName, str_from_utf8(tool->name)) ||
        !set(function.get(), kArguments, str_from_utf8(*arguments_text))) {
      return {};
    }
    PyRef call = PyRef::steal(PyDict_New());
    if (!call) return {};
    // "id" is written only when the call has an id.
    if (tool->tool_call_id && !set(call.get(), kId, str_from_utf8(*tool->tool_call_id))) return {};
    if (!set(call.get(), kType, str_from_utf8("function")) ||
        !set(call.get(), kFunction, std::move(function)) ||
        PyList_Append(calls.get(), call.get()) != 0) {
      return {};
    }
  }
  return calls;
}

PyRef write_oss_message(const OpenAIMessage& turn) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!set(dict.get(), kRole, str_from_utf8(oss_role(turn.author))) ||
      !set(dict.get(), kContent, encode_oss_content(turn.content))) {
    return {};
  }
  // "tool_calls" appears only when at least one item is an InvokeTool.
  if (has_tool_calls(turn.content) &&
      !set(dict.get(), kToolCalls, emit_oss_tool_calls(turn.content))) {
    return {};
  }
  if (turn.tool_call_id && !set(dict.get(), kToolCallId, str_from_utf8(*turn.tool_call_id))) {
    return {};
  }
  if (turn.tool_name && !set(dict.get(), kName, str_from_utf8(*turn.tool_name))) return {};
  return dict;
}

// Each turn is written with write_oss_message.
PyRef write_oss_messages(std::span<const OpenAIMessage> turns) {
  return list_of(turns.size(), [&](std::size_t i) { return write_oss_message(turns[i]); });
}

}  // namespace ossel::python
