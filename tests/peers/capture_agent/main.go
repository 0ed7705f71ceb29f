// The capture agent as a test peer: it writes and reads the link's record streams with Go's
// own encoding/gob, and it can connect to the agent's socket like the real capture agent.
//
//	capture_agent encode samples|agentdata    JSON lines on stdin -> gob stream on stdout
//	capture_agent decode samples|agentdata    gob stream on stdin -> JSON lines on stdout
//	capture_agent write-extra                 samples of a record type with extra and missing
//	                                          fields, as a gob stream on stdout
//	capture_agent write-plan custom|float|strings
//	                                          a sample whose Plan holds a type the agent
//	                                          refuses, as a gob stream on stdout
//	capture_agent seeds <dir>                 streams for a fuzzer's seed corpus
//	capture_agent client <socket path>        connects; commands on stdin (below)
//
// JSON forms: the records' Go field names; byte strings in Base64; Plan as any JSON value.
//
// Client commands, one JSON object per line on stdin; every line of output is a JSON object:
//
//	{"op":"send","samples":[...]}             -> {"sent":n} (or {"error":...})
//	{"op":"repeat","n":300,"sample":{...}}    -> {"sent":300}
//	{"op":"raw","hex":"..."}                  -> {"sent":bytes}
//	{"op":"close"}                            -> {"closed":true}; the process then ends
//
// Records the agent sends arrive as {"record":{...}}, and the end of that stream as
// {"readerr":"..."}. The first line is {"connected":true} or {"error":"..."}.
package main

import (
	"bufio"
	"bytes"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"sync"

	"./apiclient"
)

type MetricAgentDataType uint8

type MetricAgentData struct {
	Type  MetricAgentDataType
	Name  string
	Value string
}

func init() {
	gob.Register(map[string]interface{}{})
	gob.Register([]interface{}{})
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "capture_agent:", err)
	os.Exit(1)
}

func newRecord(kind string) interface{} {
	switch kind {
	case "samples":
		return &apiclient.QuerySample{}
	case "agentdata":
		return &MetricAgentData{}
	}
	fail(fmt.Errorf("unknown record kind %q", kind))
	return nil
}

func encode(kind string) {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	for in.Scan() {
		rec := newRecord(kind)
		if err := json.Unmarshal(in.Bytes(), rec); err != nil {
			fail(err)
		}
		if err := enc.Encode(rec); err != nil {
			fail(err)
		}
	}
	if err := in.Err(); err != nil {
		fail(err)
	}
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func decode(kind string) {
	dec := gob.NewDecoder(bufio.NewReader(os.Stdin))
	out := json.NewEncoder(os.Stdout)
	for {
		rec := newRecord(kind)
		err := dec.Decode(rec)
		if err == io.EOF {
			return
		}
		if err != nil {
			out.Encode(map[string]string{"error": err.Error()})
			os.Exit(1)
		}
		if err := out.Encode(rec); err != nil {
			fail(err)
		}
	}
}

// A record type of another shape under the same name: fields the agent does not know (of
// every kind, an interface holding a type the agent never registered among them) and most of
// the agent's fields missing.
type Custom struct {
	A []int
	B map[string]float64
}

type Inner struct {
	Names []string
	Self  []Inner
}

type QuerySample struct {
	Extra1     map[string]int
	Latency    float64
	ExtraIface interface{}
	Text       []byte
	Nested     Inner
	Host       uint64
	Ints       [3]int64
	Internal   map[string][]byte
	ExtraFloat float32
	Query      uint64
	Cplx       complex128
	Plan       interface{}
}

func init() { gob.Register(Custom{}) }

func extraSamples() []QuerySample {
	return []QuerySample{
		{
			Extra1:     map[string]int{"a": -1},
			Latency:    0.125,
			ExtraIface: Custom{A: []int{1, 2}, B: map[string]float64{"x": 1.5}},
			Text:       []byte("db.c.find({})"),
			Nested:     Inner{Names: []string{"n"}, Self: []Inner{{Names: []string{"deep"}}}},
			Host:       42,
			Ints:       [3]int64{1, -2, 3},
			Internal:   map[string][]byte{"collection": []byte("c")},
			ExtraFloat: 2.5,
			Query:      0xfedcba9876543210,
			Cplx:       complex(1, -1),
			Plan:       map[string]interface{}{"stage": "IXSCAN"},
		},
		{Query: 7, ExtraIface: "plain text", Plan: "COLLSCAN"},
	}
}

func writeExtra() {
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	for _, s := range extraSamples() {
		if err := enc.Encode(&s); err != nil {
			fail(err)
		}
	}
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func writePlan(kind string) {
	plans := map[string]interface{}{
		"custom":  Custom{A: []int{1}},
		"float":   2.5,
		"strings": []string{"a"},
	}
	plan, ok := plans[kind]
	if !ok {
		fail(fmt.Errorf("unknown plan kind %q", kind))
	}
	out := bufio.NewWriter(os.Stdout)
	enc := gob.NewEncoder(out)
	for _, s := range []apiclient.QuerySample{{Query: 1, Plan: "ok"}, {Query: 2, Plan: plan}} {
		if err := enc.Encode(&s); err != nil {
			fail(err)
		}
	}
	if err := out.Flush(); err != nil {
		fail(err)
	}
}

func seedSamples() []apiclient.QuerySample {
	full := apiclient.QuerySample{
		Query: 0x8000000000000001, Database: "shop", User: "app", Origin: "10.0.0.5",
		ApplicationName: "checkout", Host: 42, Ts: 1700000000, Latency: 0.0123,
		Text: []byte(`{"find":"orders","filter":{"a":1}}`), Truncated: true,
		SampleError: "none", SampleWarnings: 3,
		Plan: map[string]interface{}{"stage": "FETCH", "inputStage": map[string]interface{}{
			"stage": "IXSCAN", "keyPattern": map[string]interface{}{"a": 1.0}},
			"list": []interface{}{"x", 2.5, true, nil, []interface{}{}}},
		FailedRules:  []apiclient.RuleResult{{Id: "r1", Message: "m"}, {Id: "r2"}},
		ExplainError: &apiclient.ExplainError{Code: -13, CodeStr: "Unauthorized", Message: "no"},
		ConnectionId: "conn17",
		Internal: map[string][]byte{"collection": []byte("orders"), "find": []byte("{}"),
			"bson": {0, 1, 2, 255}},
		TextEmptyReason: "",
	}
	return []apiclient.QuerySample{
		full,
		{Query: 1, Plan: "COLLSCAN"},
		{Query: 2, Plan: []interface{}{"a", map[string]interface{}{}}},
		{},
	}
}

func writeStream(path string, recs ...interface{}) {
	var b bytes.Buffer
	enc := gob.NewEncoder(&b)
	for _, r := range recs {
		if err := enc.Encode(r); err != nil {
			fail(err)
		}
	}
	if err := os.WriteFile(path, b.Bytes(), 0o644); err != nil {
		fail(err)
	}
}

func seeds(dir string) {
	var all []interface{}
	for i, s := range seedSamples() {
		s := s
		writeStream(filepath.Join(dir, fmt.Sprintf("samples-%d.gob", i)), &s)
		all = append(all, &s)
	}
	writeStream(filepath.Join(dir, "samples-all.gob"), all...)
	var extra []interface{}
	for _, s := range extraSamples() {
		s := s
		extra = append(extra, &s)
	}
	writeStream(filepath.Join(dir, "samples-extra.gob"), extra...)
	writeStream(filepath.Join(dir, "agentdata.gob"),
		&MetricAgentData{Type: 1, Name: "slowOpThresholdMs", Value: "100"},
		&MetricAgentData{Type: 2, Name: "h", Value: "a\nb\nc\n1\n0"})
}

type command struct {
	Op      string                  `json:"op"`
	Samples []apiclient.QuerySample `json:"samples"`
	Sample  apiclient.QuerySample   `json:"sample"`
	N       int                     `json:"n"`
	Hex     string                  `json:"hex"`
}

func client(path string) {
	var mu sync.Mutex
	out := json.NewEncoder(os.Stdout)
	say := func(v interface{}) {
		mu.Lock()
		defer mu.Unlock()
		out.Encode(v)
	}
	conn, err := net.Dial("unix", path)
	if err != nil {
		say(map[string]string{"error": err.Error()})
		os.Exit(1)
	}
	say(map[string]bool{"connected": true})
	go func() {
		dec := gob.NewDecoder(conn)
		for {
			var r MetricAgentData
			if err := dec.Decode(&r); err != nil {
				say(map[string]string{"readerr": err.Error()})
				return
			}
			say(map[string]interface{}{"record": r})
		}
	}()
	enc := gob.NewEncoder(conn)
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	for in.Scan() {
		var c command
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			fail(err)
		}
		switch c.Op {
		case "send", "repeat":
			list := c.Samples
			if c.Op == "repeat" {
				for i := 0; i < c.N; i++ {
					list = append(list, c.Sample)
				}
			}
			n := 0
			for i := range list {
				if err := enc.Encode(&list[i]); err != nil {
					break
				}
				n++
			}
			if n < len(list) {
				say(map[string]interface{}{"error": "write failed", "sent": n})
			} else {
				say(map[string]int{"sent": n})
			}
		case "raw":
			b, err := hex.DecodeString(c.Hex)
			if err != nil {
				fail(err)
			}
			if _, err := conn.Write(b); err != nil {
				say(map[string]string{"error": err.Error()})
			} else {
				say(map[string]int{"sent": len(b)})
			}
		case "close":
			conn.Close()
			say(map[string]bool{"closed": true})
			return
		default:
			fail(fmt.Errorf("unknown op %q", c.Op))
		}
	}
	conn.Close()
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: capture_agent encode|decode|write-extra|seeds|client ..."))
	}
	arg := func() string {
		if len(os.Args) < 3 {
			fail(fmt.Errorf("%s needs an argument", os.Args[1]))
		}
		return os.Args[2]
	}
	switch os.Args[1] {
	case "encode":
		encode(arg())
	case "decode":
		decode(arg())
	case "write-extra":
		writeExtra()
	case "write-plan":
		writePlan(arg())
	case "seeds":
		seeds(arg())
	case "client":
		client(arg())
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
