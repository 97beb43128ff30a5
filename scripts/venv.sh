# Sourced by the build scripts: the project's virtual environment (.venv) with the build and
# test tools and the optional extras whose tests run (ray, h5py, matplotlib, tqdm), created on
# first use. Sets $venv and $pybind11_dir.
venv=.venv
if [[ ! -x "$venv/bin/python" ]]; then python3 -m venv "$venv"; fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check numpy pytest pybind11 cmake ninja ray h5py matplotlib tqdm
pybind11_dir="$("$venv/bin/python" -m pybind11 --cmakedir)"
