# make run | make test | make bench | make build: every target installs missing packages first.
BUILD_DIR ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
export TERVOLAN_LAN_ADDRESS ?= 127.0.0.1
PREFIX ?= /usr/local
SYSTEMD_UNIT_DIR ?= /etc/systemd/system

.PHONY: all deps bench-deps configure build test check-sanitize fuzz run demo bench format format-check install clean

all: build

deps:
	@scripts/install-deps

# What the benchmarks need beyond the build: wrk and InfluxDB (no system influxd is left running).
bench-deps:
	@scripts/install-bench-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j2

# The suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own tree.
check-sanitize: deps
	@scripts/check-sanitize build-sanitize

# Each libFuzzer target for FUZZ_SECONDS (default 60) from fuzz/corpus, in its own tree.
FUZZ_SECONDS ?= 60
fuzz:
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz build-fuzz

run: build
	@scripts/run-server $(BUILD_DIR) --www-path $(BUILD_DIR)/www

# A server on a throwaway database, simulated sensors on a fast clock and the window connected to
# them (without a display, the client's --info); Ctrl-C or closing the window stops it all.
demo: build
	@scripts/demo $(BUILD_DIR)

bench: bench-deps build
	@scripts/bench $(BUILD_DIR)

# clang-format over the C++ sources (not build trees or fuzz inputs): `format` rewrites them,
# `format-check` lists the files that differ and fails if there are any.
format: deps
	@scripts/format

format-check: deps
	@scripts/format --check

# Programs to $(PREFIX)/bin, manual pages to $(PREFIX)/share/man/man1, the web root the build
# assembled (the dashboard, without firmware that `make run` downloaded) to
# $(PREFIX)/share/tervolan/www, the systemd unit to $(SYSTEMD_UNIT_DIR); with the client, its icon,
# desktop entry and metainfo under $(PREFIX)/share so that desktops list it. DESTDIR stages the
# whole tree elsewhere.
install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/tervolan/www/fw $(DESTDIR)$(SYSTEMD_UNIT_DIR)
	install -d $(DESTDIR)$(PREFIX)/share/man/man1
	install -m 755 $(BUILD_DIR)/bin/tervoland $(BUILD_DIR)/bin/tervoland-admin $(DESTDIR)$(PREFIX)/bin/
	install -m 644 data/man/tervoland.1 data/man/tervoland-admin.1 $(DESTDIR)$(PREFIX)/share/man/man1/
	if [ -x $(BUILD_DIR)/bin/tervolan ]; then \
	  install -m 755 $(BUILD_DIR)/bin/tervolan $(DESTDIR)$(PREFIX)/bin/ && \
	  install -m 644 data/man/tervolan.1 $(DESTDIR)$(PREFIX)/share/man/man1/ && \
	  install -d $(DESTDIR)$(PREFIX)/share/glib-2.0/schemas && \
	  install -m 644 data/org.tervolan.tervolan.gschema.xml $(DESTDIR)$(PREFIX)/share/glib-2.0/schemas/ && \
	  glib-compile-schemas $(DESTDIR)$(PREFIX)/share/glib-2.0/schemas && \
	  install -d $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps $(DESTDIR)$(PREFIX)/share/icons/hicolor/48x48/apps && \
	  install -m 644 data/icons/tervolan.svg $(DESTDIR)$(PREFIX)/share/icons/hicolor/scalable/apps/ && \
	  install -m 644 data/icons/tervolan.png $(DESTDIR)$(PREFIX)/share/icons/hicolor/48x48/apps/ && \
	  install -d $(DESTDIR)$(PREFIX)/share/applications $(DESTDIR)$(PREFIX)/share/metainfo && \
	  install -m 644 data/tervolan.desktop $(DESTDIR)$(PREFIX)/share/applications/ && \
	  install -m 644 data/org.tervolan.tervolan.metainfo.xml $(DESTDIR)$(PREFIX)/share/metainfo/; \
	fi
	tar -C $(BUILD_DIR)/www --exclude=./fw -cf - . | tar -C $(DESTDIR)$(PREFIX)/share/tervolan/www -xf -
	sed 's|/usr/local|$(PREFIX)|g' data/tervoland.service > $(DESTDIR)$(SYSTEMD_UNIT_DIR)/tervoland.service
	chmod 644 $(DESTDIR)$(SYSTEMD_UNIT_DIR)/tervoland.service

clean:
	rm -rf $(BUILD_DIR)
