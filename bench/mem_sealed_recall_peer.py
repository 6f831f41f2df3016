"""hnswlib building an index over the vectors of bench/mem_sealed_recall_bench.cpp.

Arguments: the folder holding base.f32 (n x dim little-endian float32), n and
dim. Prints the build time (M 16, ef_construction 200, cosine, one thread).
"""
import sys
import time

import numpy as np

try:
    import hnswlib
except ImportError:
    print("hnswlib: not installed (python3-hnswlib)")
    sys.exit(0)

folder, n, dim = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
base = np.fromfile(f"{folder}/base.f32", dtype=np.float32).reshape(n, dim)
start = time.perf_counter()
index = hnswlib.Index(space="cosine", dim=dim)
index.init_index(max_elements=n, M=16, ef_construction=200)
index.set_num_threads(1)
index.add_items(base, np.arange(n))
print(f"n={n}: hnswlib build (M 16, ef_construction 200, one thread) {time.perf_counter() - start:.2f} s")
