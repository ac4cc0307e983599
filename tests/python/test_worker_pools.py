"""Renderers in multiprocessing worker pools: a renderer passed as a task argument is pickled on
the pool's task-handler thread, so `__reduce__` must work on any thread (every other renderer and
parser call stays bound to the creating thread). Each pool runs in a child process with a
timeout, so that a pool that hangs fails the test instead of hanging the suite."""

import gc
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import ossel_renderers
from ossel_renderers import _ossel_renderers as ext
from ossel_renderers.renderers import Nemotron3, Qwen3, Qwen35, Qwen38

POOL_SCRIPT = textwrap.dedent(
    """
    import multiprocessing
    import sys
    from functools import partial

    from ossel_renderers.chat import MessageList
    from ossel_renderers import renderers


    def work(renderer, dicts):
        [example] = renderer.render_for_sft(MessageList.from_oss_messages(dicts))
        ids = [list(span.span.int_tokens) for span in example.input_token_spans]
        return ids, list(example.per_token_loss_weight_unshifted)


    if __name__ == "__main__":
        method, class_name = sys.argv[1], sys.argv[2]
        renderer = getattr(renderers, class_name)()
        data = [[{"role": "user", "content": f"question {i}"},
                 {"role": "assistant", "content": f"answer {i}"}] for i in range(6)]
        serial = [work(renderer, dicts) for dicts in data]
        with multiprocessing.get_context(method).Pool(2) as pool:
            parallel = pool.map(partial(work, renderer), data)
        assert parallel == serial, "pool outputs differ from the serial ones"
        print("pool ok", len(parallel))
    """
)


def run_pool(tmp_path, method, class_name):
    script = tmp_path / "pool_script.py"
    script.write_text(POOL_SCRIPT)
    env = dict(os.environ)
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(ossel_renderers.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    try:
        return subprocess.run([sys.executable, str(script), method, class_name], env=env,
                              cwd=tmp_path, capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the {method} pool with a {class_name} argument did not finish in 180 s")


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_pool_takes_a_renderer_argument(tmp_path, method):
    try:
        Qwen3()
    except ValueError as error:
        pytest.skip(str(error))
    done = run_pool(tmp_path, method, "Qwen3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "pool ok 6"


@pytest.mark.parametrize("make", [Qwen3.vision, Qwen35.disable_thinking, Qwen38.low,
                                  Nemotron3.ultra_medium, ext._FakeModel.last_run])
def test_reduce_runs_on_any_thread_and_nothing_else_does(make):
    try:
        model = make()
    except ValueError as error:
        pytest.skip(str(error))
    _, parser = model.render_for_completion([])
    results = {}

    def run():
        results["reduce"] = model.__reduce__()
        for name, call in [("stop", model.stop), ("tokenizer", lambda: model.tokenizer),
                           ("sft", lambda: model.render_for_sft([])),
                           ("parse", lambda: parser.parse_tokens([]))]:
            try:
                call()
            except BaseException as error:  # the panic exception is a BaseException
                results[name] = error

    # Renderers left in reference cycles by earlier tests are freed now, not by a collection
    # that happens to run on the other thread (which would report them dropped there).
    gc.collect()
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert results.pop("reduce") == model.__reduce__()
    assert sorted(results) == ["parse", "sft", "stop", "tokenizer"]
    for error in results.values():
        assert isinstance(error, ossel_renderers.PanicException)
        assert "is unsendable, but sent to another thread" in str(error)
