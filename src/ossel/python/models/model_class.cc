// The tokenizer step shared by the model rows.
#include "ossel/python/models/model_class.h"

namespace ossel::python {

PyResult<ModelTokenizer> model_tokenizer(TokenizerClassId id) {
  PyResult<SharedTokenizer> shared = fetch_tokenizer(id);
  if (!shared) return raised();
  PyResult<PyRef> object = wrap_tokenizer_object(id, *shared);
  if (!object) return raised();
  return ModelTokenizer{std::move(*shared), std::move(*object)};
}

}  // namespace ossel::python
