"""read_all_datasets against h5py reading the same file, warm cache, at 1 thread and at all
threads, in one run: a contiguous float32 dataset, a dataset of raw (unfiltered) chunks, and a
dataset of short variable-length strings. Prints each time and the ratio h5py / tamul (above 1:
tamul is faster).

    python bench/hdf5_read.py [--gib 4] [--chunks 100000] [--strings 1000000] [--dir DIR]
                              [--threads N]
"""

import argparse
import os
import pathlib
import tempfile

import h5py
import numpy as np

from common import best, load

CHUNK_VALUES = 1024  # float32 values per raw chunk: 4 KiB chunks


def write_file(path, num_floats, num_chunks, num_strings):
    rng = np.random.default_rng(0)
    with h5py.File(path, "w") as f:
        dset = f.create_dataset("floats", shape=(num_floats,), dtype=np.float32)
        step = 1 << 26
        for start in range(0, num_floats, step):
            stop = min(num_floats, start + step)
            dset[start:stop] = rng.standard_normal(stop - start, dtype=np.float32)
        f.create_dataset(
            "chunked",
            data=rng.standard_normal(num_chunks * CHUNK_VALUES, dtype=np.float32),
            chunks=(CHUNK_VALUES,),
        )
        alphabet = np.array(list("ACGTacgt0123456789-_"))
        lengths = rng.integers(0, 21, num_strings)
        letters = alphabet[rng.integers(0, len(alphabet), int(lengths.sum()))]
        bounds = np.concatenate([[0], np.cumsum(lengths)])
        text = "".join(letters)
        strings = np.array([text[bounds[i] : bounds[i + 1]] for i in range(num_strings)], object)
        f.create_dataset("strings", data=strings, dtype=h5py.string_dtype())


def locate(path):
    with h5py.File(path, "r") as f:
        floats = f["floats"]
        chunked = f["chunked"]
        chunk_offsets = np.zeros(chunked.id.get_num_chunks(), np.uint64)
        chunk_sizes = np.zeros_like(chunk_offsets)
        chunk_numbers = np.zeros_like(chunk_offsets)

        def visit(info, k=[0]):
            i = k[0]
            chunk_offsets[i] = info.byte_offset
            chunk_sizes[i] = info.size
            chunk_numbers[i] = info.chunk_offset[0] // CHUNK_VALUES
            k[0] += 1

        chunked.id.chunk_iter(visit)
        sizes = f.id.get_create_plist().get_sizes()
        return dict(
            floats=(floats.id.get_offset(), floats.shape[0]),
            chunks=(chunk_offsets, chunk_sizes, chunk_numbers, chunked.shape[0]),
            strings=(f["strings"].id.get_offset(), f["strings"].shape[0]),
            offset_size=sizes[0],
            length_size=sizes[1],
        )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=4.0, help="size of the float32 dataset")
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--strings", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where to write the file (default: a temp dir)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="'all threads'")
    args = parser.parse_args()

    level, hdf5 = load("hdf5")
    all_threads = args.threads
    num_floats = int(args.gib * (1 << 30)) // 4
    u64 = lambda v: np.asarray(v, dtype=np.uint64)

    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        path = pathlib.Path(directory) / "bench.h5"
        write_file(path, num_floats, args.chunks, args.strings)
        where = locate(path)
        print(f"level {level}; {path.stat().st_size / 2**30:.2f} GiB file: {num_floats:,} float32, "
              f"{args.chunks:,} chunks of {CHUNK_VALUES * 4:,} bytes, {args.strings:,} strings")
        fd = os.open(path, os.O_RDONLY)
        f = h5py.File(path, "r")
        try:
            floats = np.empty(num_floats, np.float32)
            chunk_out = np.empty(args.chunks * CHUNK_VALUES, np.float32)
            chunk_offsets, chunk_sizes, chunk_numbers, _ = where["chunks"]
            destinations = chunk_out.ctypes.data + chunk_numbers * u64(CHUNK_VALUES * 4)

            def ours(kind, threads):
                T = threads
                none = u64([])
                boundaries = u64([0] * (T + 1))
                kwargs = dict(fd=fd, large_fixed_arrays=[], large_fixed_file_offsets=none,
                              chunk_file_offsets=none, chunk_byte_sizes=none,
                              chunk_destinations=none, chunk_thread_boundaries=boundaries,
                              vlen_file_offsets=none, vlen_num_strings=none,
                              length_size=where["length_size"], offset_size=where["offset_size"],
                              num_threads=threads)
                if kind == "floats":
                    kwargs.update(large_fixed_arrays=[floats],
                                  large_fixed_file_offsets=u64([where["floats"][0]]))
                elif kind == "chunks":
                    n = len(chunk_offsets)
                    kwargs.update(chunk_file_offsets=chunk_offsets, chunk_byte_sizes=chunk_sizes,
                                  chunk_destinations=u64(destinations),
                                  chunk_thread_boundaries=u64([n * t // T for t in range(T + 1)]))
                else:
                    kwargs.update(vlen_file_offsets=u64([where["strings"][0]]),
                                  vlen_num_strings=u64([where["strings"][1]]))
                return lambda: hdf5.read_all_datasets(**kwargs)

            references = {
                "floats": lambda: f["floats"].read_direct(floats),
                "chunks": lambda: f["chunked"].read_direct(chunk_out),
                "strings": lambda: f["strings"][()],
            }
            for kind, reference in references.items():
                reference()  # warm the page cache
                t_ref = best(reference, args.repeat)
                print(f"{kind}: h5py {t_ref:.3f} s")
                for threads in (1, all_threads):
                    t = best(ours(kind, threads), args.repeat)
                    print(f"  read_all_datasets, {threads} thread(s): {t:.3f} s, "
                          f"ratio {t_ref / t:.2f}x")
            # The last reads agree with h5py's.
            (offsets,), (data,) = ours("strings", all_threads)()
            expected = f["strings"][()]
            raw = data.tobytes()
            assert all(raw[offsets[i] : offsets[i + 1]] == expected[i] for i in range(len(expected)))
            assert np.array_equal(chunk_out, f["chunked"][()])
        finally:
            f.close()
            os.close(fd)


if __name__ == "__main__":
    main()
