"""Display helpers of the family demos: rendered spans as a person reads them, the examples of
render_for_sft, and the messages parsed from sampled ids."""

from ossel_renderers import chat


def authors():
    """The anonymous system, user, model and tool authors."""
    kind = chat.AuthorKind
    return tuple(chat.Author(k) for k in (kind.System, kind.User, kind.Model, kind.Tool))


def decoded_with_weights(model, spans, weights=None) -> str:
    """The decoded spans, special tokens in brackets, an image as <image: N tokens>, audio as
    <audio: N frames of M dmel bins>; with weights, each run of tokens of one weight is prefixed by
    its weight."""
    tokenizer = model.tokenizer
    out, position, run_weight, run_ids = [], 0, None, []

    def flush():
        if run_ids:
            out.append(tokenizer.decode(run_ids))
            run_ids.clear()

    def mark(weight):
        nonlocal run_weight
        if weights is not None and weight != run_weight:
            flush()
            out.append(f"\u27e8{weight:g}\u27e9")
            run_weight = weight

    for token_span in spans:
        span = token_span.span
        if isinstance(span, chat.DmelTokenSpan):
            # Audio frames carry no weight mark; the tokens after them mark theirs again.
            flush()
            frames = span.dmel.shape[0]
            out.append(f"<audio: {frames} frames of {span.dmel.shape[1]} dmel bins>")
            position += frames
            run_weight = None
            continue
        if isinstance(span, chat.ImageAssetPointerTokenSpan):
            mark(0.0 if weights is None else weights[position])
            flush()
            out.append(f"<image: {span.num_tokens} tokens>")
            position += span.num_tokens
            continue
        for token in span.int_tokens:
            mark(None if weights is None else weights[position])
            if tokenizer.is_special_token(token):
                flush()
                out.append(f"[{tokenizer.decode_special(token)}]")
            else:
                run_ids.append(token)
            position += 1
    flush()
    return "".join(out)


def print_training_examples(model, examples) -> None:
    """Each training example: its token count, how many are trained, and its decoded spans with
    their weights."""
    for number, example in enumerate(examples, 1):
        weights = example.per_token_loss_weight_unshifted
        trained = sum(1 for w in weights if w > 0)
        print(f"--- example {number}: {len(weights)} tokens, {trained} trained")
        print(decoded_with_weights(model, example.input_token_spans, weights))


def print_parsed(parser, sampled, what="") -> None:
    """The messages parse_tokens makes of the sampled ids; `what` describes them."""
    print(f"\nparse_tokens of {len(sampled)} sampled ids{what}:")
    for message in parser.parse_tokens(sampled):
        print(f"  {message!r}")
