# Front door of the build: make run | make test | make bench | make clean
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps run install test bench clean

deps:
	@scripts/install-deps

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLMEX_TESTS=OFF $(CMAKE_FLAGS)

# The engine on the default data folder (OLMEX_HOME, else ~/.olmex): the embedding model is
# fetched first when it is missing; without it (no network) the engine starts all the same and
# answers what needs the model with its own error. With a display and no ARGS the desktop
# application starts (it runs the engine itself); else ARGS go to `serve` (for example --port 8765).
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@if ! build/release/olmex-core doctor 2>/dev/null | grep -q "^\[ok\] Modèle"; then \
	  build/release/olmex-core models download || \
	  echo "Modèle d'embeddings non installé : le moteur démarre sans lui (recherche et enregistrement répondront qu'il manque)." >&2; \
	fi
	@if [ -z "$(ARGS)" ] && [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && [ -x build/release/olmex ]; then \
	  exec build/release/olmex; \
	else \
	  exec build/release/olmex-core serve $(ARGS); \
	fi

# Both programs, the engine's data files and the desktop entry under PREFIX (default ~/.local).
PREFIX ?= $(HOME)/.local
install: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	cmake --install build/release --prefix $(PREFIX)

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLMEX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLMEX_TESTS=OFF -DOLMEX_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS) --target benches
	@set -e; for b in build/bench/bench/*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build
