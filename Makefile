# Thin wrappers around scripts/.
.PHONY: deps build run test bench
deps:
	scripts/install-deps
build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build
run:
	scripts/run-example
test:
	scripts/test
bench:
	bench/run
