"""The end-to-end demonstration (scripts/demo.py) on a small synthetic data set: the same path as
`bash scripts/run.sh`, with checks that every step still achieves what the table reports."""

import pathlib
import re
import sys

import numpy as np
import pytest

from conftest import BEST_LEVEL

h5py = pytest.importorskip("h5py")
pytest.importorskip("sklearn")
pytest.importorskip("matplotlib")
pytest.importorskip("skmisc")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
import demo  # noqa: E402
import demo_data  # noqa: E402

CELLS, GENES = 3000, 2000
OPTIONS = dict(num_types=12, num_lineages=4, seed=3)


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    return out, demo.ensure_dataset(out, CELLS, GENES, 4, verbose=False, **OPTIONS)


@pytest.fixture(scope="module")
def modules():
    return demo.load_modules(BEST_LEVEL)


@pytest.fixture(scope="module")
def run(dataset, modules):
    out, path = dataset
    report, results = demo.run_pipeline(path, 4, out, modules, verbose=False)
    return report, results


def test_file_is_laid_out_as_a_csr_matrix_and_read_back_exactly(dataset, modules):
    _, path = dataset
    got = demo.read_h5ad_like(modules, path, 3)
    with h5py.File(path, "r") as f:
        assert f["X"].attrs["encoding-type"] == "csr_matrix"
        assert tuple(f["X"].attrs["shape"]) == (CELLS, GENES) == got["shape"]
        for key in ("data", "indices", "indptr"):
            np.testing.assert_array_equal(got[key], f["X"][key][()])
        np.testing.assert_array_equal(got["batch"], f["obs/batch"][()])
        assert got["cells"] == [s.decode() for s in f["obs/_index"][()]]
        assert got["genes"] == [s.decode() for s in f["var/_index"][()]]
    assert len(set(got["cells"])) == CELLS
    assert got["genes"][-1] == "MALAT1" and sum(g.startswith("MT-") for g in got["genes"]) == 13
    indptr, indices = got["indptr"], got["indices"]
    rows_sorted = all(np.all(np.diff(indices[indptr[r]:indptr[r + 1]]) > 0) for r in range(0, CELLS, 97))
    assert rows_sorted and np.all(got["data"] > 0) and np.all(got["data"] == np.round(got["data"]))


def test_cached_file_is_reused_and_generation_does_not_depend_on_threads(dataset, tmp_path):
    out, path = dataset
    stamp = path.stat().st_mtime_ns
    assert demo.ensure_dataset(out, CELLS, GENES, 1, verbose=False, **OPTIONS) == path
    assert path.stat().st_mtime_ns == stamp
    small = dict(num_types=6, num_lineages=2, seed=5)
    a = demo_data.write_dataset(tmp_path / "a.h5", 1500, 800, num_threads=1, quiet=True, **small)
    b = demo_data.write_dataset(tmp_path / "b.h5", 1500, 800, num_threads=5, quiet=True, **small)
    np.testing.assert_array_equal(a["true_type"], b["true_type"])
    with h5py.File(tmp_path / "a.h5", "r") as fa, h5py.File(tmp_path / "b.h5", "r") as fb:
        for key in ("X/data", "X/indices", "X/indptr"):
            np.testing.assert_array_equal(fa[key][()], fb[key][()])
    assert not list(tmp_path.glob(".demo-tmp-*")) and not list(tmp_path.glob("*.partial"))


def test_planted_truth_is_as_documented(dataset):
    _, path = dataset
    truth = demo_data.load_truth(path)
    with h5py.File(path, "r") as f:
        data, indices, indptr = (f["X"][k][()] for k in ("data", "indices", "indptr"))
    rows = np.repeat(np.arange(CELLS), np.diff(indptr))
    totals = np.bincount(rows, weights=data, minlength=CELLS)
    mito = np.bincount(rows, weights=np.where(indices >= GENES - 14, data, 0) *
                       (indices < GENES - 1), minlength=CELLS) / totals
    has_malat1 = np.bincount(rows, weights=indices == GENES - 1, minlength=CELLS) > 0
    healthy = ~truth["damaged"] & ~truth["no_malat1"] & ~truth["doublet"]
    assert np.median(mito[healthy]) == pytest.approx(demo_data.MITO_SHARE, rel=0.3)
    assert np.median(mito[truth["damaged"]]) == pytest.approx(demo_data.DAMAGED_MITO_SHARE, rel=0.2)
    assert not has_malat1[truth["no_malat1"]].any() and has_malat1[healthy].mean() > 0.99
    # Doublets hold the counts of two cells.
    assert np.median(totals[truth["doublet"]]) > 1.6 * np.median(totals[healthy])
    assert 0.03 < truth["doublet"].mean() < 0.09


# Each figure of the table against what the data set makes possible: (figure, lowest value).
FIGURES = [
    ("qc_recall", 0.95),            # planted damaged and MALAT1-less cells removed
    ("hvg_marker_recall", 0.6),     # planted markers among the variable genes
    ("ari", 0.7),                   # clusters against the true types (chance: 0)
    ("marker_precision", 0.6),      # Pareto markers that are planted markers of the type
    ("doublet_auc", 0.8),           # doublet scores rank injected doublets high (chance: 0.5)
    ("umap_purity", 0.8),           # nearest cells in the layout from the cell's own cluster
    ("pacmap_purity", 0.8),
]


@pytest.mark.parametrize("name, lowest", FIGURES)
def test_figures_of_merit(run, name, lowest):
    _, results = run
    assert results["figures"][name] >= lowest, results["figures"]


def test_variable_genes_hold_the_planted_markers(tmp_path, modules):
    # More genes than are chosen, unlike the file above. A quadratic variance trend puts 77.5% of
    # the planted markers of this file among the 600 genes; the loess trend puts 90% there.
    truth = demo_data.write_dataset(tmp_path / "wide.h5", 2000, 6000, num_threads=4, quiet=True,
                                    **OPTIONS)
    X = demo.read_h5ad_like(modules, tmp_path / "wide.h5", 4)
    X["indptr"] = X["indptr"].astype(X["indices"].dtype)
    hvg = demo.variable_genes(modules, X, X["batch"].astype(np.uint32), 3, 600, 4)
    assert len(hvg) == 600 and np.all(np.diff(hvg) > 0)
    assert np.isin(np.unique(truth["markers"]), hvg).mean() >= 0.85


def test_harmony_mixes_batches_and_doublets_are_found_above_chance(run):
    _, results = run
    f = results["figures"]
    assert f["mixing_before"] < 0.5 and f["mixing_after"] > f["mixing_before"] + 0.3, f
    assert f["doublet_precision"] > 3 * f["doublet_base_rate"], f
    assert f["doublet_recall"] > 0.25, f
    assert f["qc_false"] < 0.02, f
    for resolution, count, ari in f["sweep"]:
        assert count >= 2 and ari > 0.3, f["sweep"]
    lo, hi = f["tmm_range"]
    assert 0.5 < lo <= 1.0 <= hi < 2.0, f


def test_table_and_picture(run):
    report, results = run
    table = report.table()
    lines = table.splitlines()
    assert lines[0].split() == ["step", "time", "(s)", "result"]
    for module in ("hdf5", "cellcheck", "varsel", "kmeans", "knn", "snn", "leiden", "harmonize",
                   "embed", "groupstat", "depthscale", "doublets", "labels", "csrkit"):
        assert f"({module}" in table or f", {module}" in table, module
    assert lines[-1].startswith("total")
    png = results["png"]
    assert png.exists() and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    K = int(results["clusters"].max()) + 1
    assert len(results["names"]) == K and results["umap"].shape == (len(results["clusters"]), 2)
    assert np.isfinite(results["umap"]).all()


def test_command_line(tmp_path, monkeypatch, capsys, modules):
    calls = {}
    monkeypatch.setattr(demo, "available_memory", lambda: 1 << 50)
    monkeypatch.setattr(demo, "load_modules", lambda: modules)
    monkeypatch.setattr(demo, "ensure_dataset", lambda out, cells, genes, threads: calls.update(
        out=out, cells=cells, genes=genes, threads=threads) or out / "x.h5")

    class Stop(Exception):
        pass

    def stop(*args, **kwargs):
        raise Stop

    monkeypatch.setattr(demo, "run_pipeline", stop)
    with pytest.raises(Stop):
        demo.main(["--million", "--threads", "3", "--out", str(tmp_path / "o")])
    assert calls == dict(out=tmp_path / "o", cells=1_000_000, genes=20_000, threads=3)
    with pytest.raises(Stop):
        demo.main(["--cells", "1234", "--genes", "2999", "--out", str(tmp_path / "o")])
    assert (calls["cells"], calls["genes"]) == (1234, 2999)
    for bad, message in ((["--threads", "0"], "--threads must be at least 1"),
                         (["--cells", "10"], "--cells at least 100"),
                         (["--genes", "1500"], "1500 genes are too few for 30 cell types")):
        with pytest.raises(SystemExit):
            demo.main(bad + ["--out", str(tmp_path / "o")])
        assert message in capsys.readouterr().err


def test_refuses_a_data_set_that_does_not_fit_in_memory(tmp_path, monkeypatch, capsys):
    available = 3 * 10**9
    monkeypatch.setattr(demo, "available_memory", lambda: available)
    out = tmp_path / "o"
    with pytest.raises(SystemExit) as stop:
        demo.main(["--million", "--threads", "4", "--out", str(out)])
    assert stop.value.code == 1
    err = capsys.readouterr().err
    need = re.search(r"1,000,000 cells x 20,000 genes need about ([\d.]+) GB \(analysing it: "
                     r"[\d.]+ GB, generating the data set: [\d.]+ GB\), and 3.0 GB is available", err)
    largest = re.search(r"The largest --cells that fits is ([\d,]+)\.", err)
    assert need and largest, err
    assert 25 < float(need.group(1)) < 40, err
    # Nothing was written: not even the output directory.
    assert not out.exists() and not list(tmp_path.iterdir())
    # The suggested count fits, a thousand cells more do not.
    largest = int(largest.group(1).replace(",", ""))
    assert demo.check_memory(largest, 20_000, 4, True, available)[1] is None
    assert demo.check_memory(largest + 1000, 20_000, 4, True, available)[1] is not None
