"""Ctrl-C latency of long builds: each graph type builds 200,000 x 128 random vectors in a child
process, which gets SIGINT 1 s and 4 s after the build starts; prints how long after the signal
the build ended with KeyboardInterrupt.

  PYTHONPATH=build/test-release:python .venv/bin/python bench/bench_interrupt.py HNSW NSG KNN MERGRAPH"""
import signal, subprocess, sys, time
CHILD = """
import sys, numpy as np, lumek_cpp_module as m
x = np.random.default_rng(0).standard_normal((200000, 128)).astype(np.float32)
print("go", flush=True)
try:
    m.Index(sys.argv[1], 128, "L2", M=32, L=100).build(x)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
for kind in sys.argv[1:]:
    for delay in (1.0, 4.0):
        p = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, text=True)
        while p.stdout.readline().strip() != "go":
            pass
        time.sleep(delay)
        p.send_signal(signal.SIGINT); t = time.monotonic()
        for line in p.stdout:
            if line.strip() in ("interrupted", "finished"):
                print(f"{kind} SIGINT after {delay:.0f} s: {line.strip()} {1000*(time.monotonic()-t):.0f} ms later", flush=True)
                break
        p.wait()
