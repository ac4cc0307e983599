"""Rendered token spans as the model-class tests compare them: their ids, and ids shown as text
with special tokens by bare name in brackets."""


def ids_of(spans):
    """The ids of a list of TokenSpan objects, in order."""
    return [token for span in spans for token in span.span.int_tokens]


def shown(model, ids):
    """Ids decoded with the model's tokenizer (runs of ordinary ids at once, so characters split
    across ids come out whole), special tokens by bare name in brackets."""
    tok = model.tokenizer
    out, run = [], []
    for t in ids:
        if tok.is_special_token(t):
            out.append(tok.decode(run))
            run = []
            out.append(f"[{tok.decode_special(t)}]")
        else:
            run.append(t)
    out.append(tok.decode(run))
    return "".join(out)
