# The two commands of the README, and a few for developers.
#   make run    set up, build and start the program
#   make test   set up, build with the sanitizers and run every test through ctest
JOBS ?= $(shell nproc)

.PHONY: run test test-clock setup build-run configure-test build-test build-test-serial build-tsan build-fuzz fuzz bench format clean

setup:
	@bash scripts/setup.sh

build-run: setup
	cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	cmake --build build/run -j $(JOBS) --target palimbrosa
	@ln -sf build/run/compile_commands.json compile_commands.json

run: build-run
	./build/run/cmd/palimbrosa/palimbrosa $(ARGS)

configure-test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALIMBROSA_SANITIZE=ON

build-test: configure-test
	cmake --build build/test -j $(JOBS)

# What the serial tier runs; make test builds it beside the tier's page suites, which need none of it.
build-test-serial: configure-test
	cmake --build build/test -j $(JOBS) --target serial_tier

# The host's, the line's, the App's listening campaigns', the file server's and the voice road's
# race tests again under ThreadSanitizer, which sees the orderings AddressSanitizer cannot.
APP_RACE_TESTS = DjConsoleRace.*:DjMidiRace.*:LiveRace.*:TakeoverRace.*:WallRace.*:GamesRace.*:VoiceWiringRace.*:KnocksRace.*:MemberLyricsRace.*:BeatRace.*:Nearby.Racing*:Settings.Racing*
VOICE_RACE_TESTS = VoiceRelay.*:VoiceListener*:VoiceSender.*:MicVerdictRace.*
GAMES_RACE_TESTS = TableBotsRace.*
FILESRV_RACE_TESTS = FileServer.*:MediaCache.TwoCallers*:MediaCache.AWaitingCaller*:FileCopy.*
MIDI_RACE_TESTS = MidiRace.*
RACE_TESTS = HostPlayback.Racing*:HostPartyQueue.Racing*:HostAdmission.ANewcomerNeverSees*:HostAdmission.Racing*:HostDeck.ADeckMoveRacing*:LineOrder.*:LineClose.Racing*:HostKaraoke.Racing*:HostNetRace.*:HostLive.Racing*:HostSpeech.Racing*:HostWireRace.*:HostWallRace.*:HostGamesRace.*:HostDjSet.Racing*

build-tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALIMBROSA_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target party_race_tests app_race_tests filesrv_race_tests voice_race_tests games_race_tests midi_race_tests

# Every reader of outside data under coverage-guided fuzzing (fuzz/README.md): clang with libFuzzer
# and the sanitizers, only the packages the targets need. make fuzz runs each target for
# FUZZ_SECONDS, prints its figures and merges what it reached into fuzz/corpus; make test gives
# them 140 s in all over their committed corpora.
FUZZ_SECONDS ?= 60

build-fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPALIMBROSA_FUZZ=ON -DPALIMBROSA_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	scripts/in-netns.sh fuzz/run.sh $(FUZZ_SECONDS)

# The tests and benchmarks run inside a network namespace of their own (scripts/in-netns.sh):
# nothing they send reaches a network that is not ours. scripts/test-phases.sh starts the serial
# tier with its page suites, which need nothing built, and runs everything else beside the tier
# in the idle class (its binaries, the rest of the test build and of the suite, the race tests and
# the fuzz smoke run, and their builds); a test that failed on the busy machine gets one more run
# alone (at most twenty of them), and is named. The wall time of each phase is printed last,
# whatever the outcome.
export RACE_TESTS APP_RACE_TESTS FILESRV_RACE_TESTS VOICE_RACE_TESTS GAMES_RACE_TESTS MIDI_RACE_TESTS

test-clock:
	@mkdir -p build && date +%s > build/.test-started

test: test-clock configure-test
	@scripts/test-phases.sh $(JOBS) $$(cat build/.test-started)

bench: setup
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALIMBROSA_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target benchmarks
	@scripts/in-netns.sh bash -c 'failed=""; \
	  for b in build/bench/bench/*_bench; do echo "== $$b"; $$b || failed="$$failed $$b"; done; \
	  for b in bench/*_bench.mjs; do echo "== $$b"; node $$b || failed="$$failed $$b"; done; \
	  if [ -n "$$failed" ]; then echo "benchmarks that failed:$$failed"; exit 1; fi'

format:
	find src tests bench cmd -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build compile_commands.json
