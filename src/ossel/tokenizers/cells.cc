// The twelve process-wide tokenizer cells. They are constant-initialised and never destroyed, so
// a tokenizer handed out stays valid until the process ends, even for threads still running
// while static destructors run.
#include "ossel/tokenizers/cells.h"

namespace ossel {
namespace {

// Each cell is constant-initialised, so no cell depends on the order of dynamic initialisation.
// ForeverCell's empty destructor leaves the cell and its shared value alive at exit.
constinit ForeverCell<KimiTokenizer> g_kimi_k2_base;
constinit ForeverCell<KimiTokenizer> g_kimi_k2_thinking;
constinit ForeverCell<KimiTokenizer> g_kimi_k25;
constinit ForeverCell<Qwen3Tokenizer> g_qwen3;
constinit ForeverCell<Qwen35Tokenizer> g_qwen35;
constinit ForeverCell<GlmTokenizer> g_glm;
constinit ForeverCell<Nemotron3Tokenizer> g_nemotron3;
constinit ForeverCell<DeepSeekTokenizer> g_deepseek_v3;
constinit ForeverCell<DeepSeekTokenizer> g_deepseek_r1;
constinit ForeverCell<DeepSeekTokenizer> g_deepseek_v31;
constinit ForeverCell<DeepSeekTokenizer> g_deepseek_v4;
constinit ForeverCell<DeepSeekTokenizer> g_deepseek_v41;

// The variant is captured by value. The cell calls the lambda only when it actually builds, so the
// loader never runs on the fast path.
auto kimi_loader(KimiTokenizerVariant variant) {
  return [variant] { return load_kimi_tokenizer(variant); };
}
auto deepseek_loader(DeepSeekTokenizerVariant variant) {
  return [variant] { return load_deepseek_tokenizer(variant); };
}

}  // namespace

StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k2_base_tokenizer(
    const CellWaitHooks& hooks) {
  // Every getter has the same shape: one cell and one loader. A failure leaves that cell empty, so
  // the next call runs the loader again.
  return g_kimi_k2_base.cell.get(kimi_loader(KimiTokenizerVariant::kK2Base), hooks);
}
StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k2_thinking_tokenizer(
    const CellWaitHooks& hooks) {
  return g_kimi_k2_thinking.cell.get(kimi_loader(KimiTokenizerVariant::kK2Thinking), hooks);
}
StatusOr<std::shared_ptr<const KimiTokenizer>> shared_kimi_k25_tokenizer(
    const CellWaitHooks& hooks) {
  return g_kimi_k25.cell.get(kimi_loader(KimiTokenizerVariant::kK25), hooks);
}
StatusOr<std::shared_ptr<const Qwen3Tokenizer>> shared_qwen3_tokenizer(const CellWaitHooks& hooks) {
  // The encoder builder is passed directly as the loader. It has to return
  // StatusOr<Qwen3Tokenizer>, because TokenizerCell<T>::build stores a StatusOr<T>.
  return g_qwen3.cell.get(build_qwen3_encoder, hooks);
}
StatusOr<std::shared_ptr<const Qwen35Tokenizer>> shared_qwen35_tokenizer(
    const CellWaitHooks& hooks) {
  return g_qwen35.cell.get(build_qwen35_encoder, hooks);
}
StatusOr<std::shared_ptr<const GlmTokenizer>> shared_glm_tokenizer(const CellWaitHooks& hooks) {
  return g_glm.cell.get(build_glm_encoder, hooks);
}
StatusOr<std::shared_ptr<const Nemotron3Tokenizer>> shared_nemotron3_tokenizer(
    const CellWaitHooks& hooks) {
  return g_nemotron3.cell.get(build_nemotron3_encoder, hooks);
}
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v3_tokenizer(
    const CellWaitHooks& hooks) {
  // The five DeepSeek cells share one type but have separate storage. Building V3 never builds or
  // fills R1, V31, V4 or V41, and each one fails or succeeds on its own.
  return g_deepseek_v3.cell.get(deepseek_loader(DeepSeekTokenizerVariant::kV3), hooks);
}
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_r1_tokenizer(
    const CellWaitHooks& hooks) {
  return g_deepseek_r1.cell.get(deepseek_loader(DeepSeekTokenizerVariant::kR1), hooks);
}
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v31_tokenizer(
    const CellWaitHooks& hooks) {
  return g_deepseek_v31.cell.get(deepseek_loader(DeepSeekTokenizerVariant::kV31), hooks);
}
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v4_tokenizer(
    const CellWaitHooks& hooks) {
  return g_deepseek_v4.cell.get(deepseek_loader(DeepSeekTokenizerVariant::kV4), hooks);
}
StatusOr<std::shared_ptr<const DeepSeekTokenizer>> shared_deepseek_v41_tokenizer(
    const CellWaitHooks& hooks) {
  return g_deepseek_v41.cell.get(deepseek_loader(DeepSeekTokenizerVariant::kV41), hooks);
}

}  // namespace ossel
