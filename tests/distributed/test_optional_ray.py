"""Ray stays optional: importing lumek never imports it, and using the sharded index without it
says how to install it. Runs whether or not ray is installed."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), *sys.path])
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_import_lumek_and_its_distributed_module_do_not_import_ray():
    r = run_python("import sys, lumek, lumek.distributed; print('ray' in sys.modules)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


@pytest.mark.parametrize("call", ["ShardedIndex.open('/nowhere')",
                                  "ShardedIndex.build(np.zeros((4, 2), np.float32), 2, '/nowhere')"])
def test_without_ray_the_error_says_how_to_install_it(call):
    r = run_python("import sys; sys.modules['ray'] = None\n"
                   "import numpy as np\nfrom lumek.distributed import ShardedIndex\n"
                   f"try:\n    {call}\nexcept ImportError as e:\n    print('ImportError:', e)\n")
    assert r.returncode == 0, r.stderr
    assert "ImportError:" in r.stdout and "pip install 'lumek[ray]'" in r.stdout
