// The two tokenizers built from the o200k_base vocabulary, whose rank text the Python package
// ships as its data file `data/o200k_base.tiktoken` instead of embedding it in the module: the
// Harmony tokenizer and the o200k chat tokenizer, each kept in a process-wide cell.
#pragma once

#include <memory>

#include "ossel/python/core/py_ref.h"
#include "ossel/tokenizers/harmony.h"
#include "ossel/tokenizers/public_core_bpe.h"

namespace ossel::python {

// The rank text, read through the interpreter as
// importlib.resources.files("ossel_renderers").joinpath("data/o200k_base.tiktoken")
//     .read_text("utf-8")
// and returned as the resulting `str`. Any Python exception on the way (package or file
// missing, undecodable text) is passed on unchanged; a result that is not a `str` raises
// TypeError "'{}' object is not an instance of 'str'". Needs the GIL.
PyResult<PyRef> read_o200k_vocabulary();

// The process-wide tokenizers, built on first use from a fresh read of the data file; every later
// call shares the kept one. A failed read is passed on as its Python exception, a failed build
// raises ValueError with the Status text; neither is kept, so the next call tries again.
//
// Call with the GIL held. A caller that finds another thread building parks with the GIL
// released; the builder holds the GIL only while reading the file, not while building.
PyResult<std::shared_ptr<const HarmonyTokenizer>> shared_harmony_tokenizer();
PyResult<std::shared_ptr<const O200kBaseChatTokenizer>> shared_o200k_base_chat_tokenizer();

}  // namespace ossel::python
