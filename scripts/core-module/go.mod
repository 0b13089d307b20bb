// The module scripts/core builds the proxy core in: the core's own module at
// the pinned version, with one dependency held back. go-runewidth v0.0.27
// builds lookup tables at package initialisation, about 26 ms of every start
// of the core (GODEBUG=inittrace=1 shows it); the core uses it only for the
// text tables of its API client command. v0.0.16 has no such cost.
module orvane.invalid/core

go 1.25.5

require github.com/sagernet/sing-box v1.14.1

require github.com/rivo/uniseg v0.4.7 // indirect

replace github.com/mattn/go-runewidth => github.com/mattn/go-runewidth v0.0.16
