// Prints the expected texts of the time and helper tests as C++ table rows,
// produced by Go's own time, strings, regexp, encoding/json and text/template
// packages, which the template engine follows. Run it after changing a table's
// inputs and paste its rows into the tests:
//
//	scripts/install-deps --go-reference
//	TZ=Europe/Berlin go run tests/go_reference/main.go
//
// TZ makes Go's Local zone the one the template tests configure.
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
	"text/template"
	"time"
)

var instants = []time.Time{
	time.Date(2024, 5, 1, 18, 4, 5, 123000000, time.UTC), // summer time in Berlin
	time.Date(2024, 1, 7, 3, 9, 2, 789, time.UTC),        // winter, a Sunday, early morning
	time.Date(2024, 12, 31, 23, 30, 0, 0, time.UTC),      // a new year in Berlin, day 366 in UTC
	time.Date(2024, 3, 31, 1, 0, 0, 0, time.UTC),         // the first instant of summer time
	time.Date(1, 1, 1, 0, 0, 0, 0, time.UTC),             // the zero instant, in local mean time
	time.Date(2024, 3, 31, 0, 59, 59, 0, time.UTC),       // the last second of winter time
}

var layouts = []string{
	"2006-01-02 15:04:05.999999999 -0700 MST",
	"02.01.2006 15:04",
	"Mon Jan _2 15:04:05 MST 2006",
	"Monday, 02-Jan-06 3:04:05 PM pm",
	"January 2, 2006 at 3:4:5",
	"2006-01-02T15:04:05Z07:00",
	"Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
	"002 __2 _2 2 1 01 3 03 4 04 5 05 06",
	".0|.00|.000000|.999|,000|,999999999|.0000000000|.9x|.01|.",
	"Jan January Janx Mon Monday Mondays Monx MST",
	"_2006 __2006 15h04m05s 2006-002",
	"no elements here, Z",
	"",
}

func cxx(s string) string { return strconv.Quote(s) }

type layoutCase struct {
	t      int // index into instants
	zone   string
	layout string
}

// Every layout in summer time in Berlin; the rest where days, zones, offsets and
// fractions differ.
func layoutCases() []layoutCase {
	var cases []layoutCase
	for _, l := range layouts {
		cases = append(cases, layoutCase{0, "Europe/Berlin", l})
	}
	for _, l := range []int{0, 2, 3, 7, 8} {
		cases = append(cases, layoutCase{1, "Europe/Berlin", layouts[l]})
	}
	const dayLayout = "2006-002 Monday 02.01.2006 15:04 MST"
	cases = append(cases, layoutCase{2, "UTC", dayLayout}, layoutCase{2, "Europe/Berlin", dayLayout},
		layoutCase{3, "Europe/Berlin", layouts[0]}, layoutCase{5, "Europe/Berlin", layouts[0]})
	for _, z := range []string{"UTC", "America/St_Johns", "Asia/Kolkata", "America/Sao_Paulo"} {
		cases = append(cases, layoutCase{0, z, layouts[0]}, layoutCase{0, z, layouts[6]})
	}
	for _, z := range []string{"UTC", "Europe/Berlin"} {
		cases = append(cases, layoutCase{4, z, layouts[0]}, layoutCase{4, z, layouts[6]})
	}
	return cases
}

func main() {
	fmt.Println("// ---- layouts: {seconds, nanos, zone, layout, want}")
	for _, c := range layoutCases() {
		loc, err := time.LoadLocation(c.zone)
		if err != nil {
			panic(err)
		}
		t := instants[c.t]
		fmt.Printf("{%d, %d, %s, %s, %s},\n", t.Unix(), t.Nanosecond(), cxx(c.zone), cxx(c.layout), cxx(t.In(loc).Format(c.layout)))
	}

	fmt.Println("// ---- strings: {call, want}")
	strs := [][2]string{
		{"upper", strings.ToUpper("straße größe ǆ ﬁ \xff")},
		{"lower", strings.ToLower("ÄÖÜ ǅ İ")},
		{"title", strings.Title("hello wORLD-x_y o'neil über.ñu 3am ǆa \u00a0x")},
		{"trim", strings.TrimSpace("\u3000\t a b \u00a0\n")},
		{"replace", strings.Replace("a-b-c", "-", "+", -1)},
		{"replace empty", strings.Replace("äb", "", "|", -1)},
		{"split", fmt.Sprint(strings.Split("a,b,,c", ","))},
		{"split empty sep", fmt.Sprint(strings.Split("äb", ""))},
	}
	for _, s := range strs {
		fmt.Printf("{%s, %s},\n", cxx(s[0]), cxx(s[1]))
	}

	fmt.Println("// ---- regexp: {pattern, text, repl, find, replaceAll}")
	res := [][3]string{
		{`a(x*)b`, "-ab-axxb-", "${1}W"},
		{`a(x*)b`, "-ab-axxb-", "$1W"},
		{`(?P<word>\w+)`, "hello world", "<$word>"},
		{`x*`, "abc", "-"},
		{`a|`, "baaac", "X"},
		{`(\d+)`, "Einsatz 12 und 345", "[$1$$$2$x]"},
		{`^`, "abc", "^"},
		{`\b`, "ab cd", "|"},
		{`ö`, "Höhe öl", "oe"},
		{`z`, "abc", "y"},
	}
	for _, r := range res {
		re := regexp.MustCompile(r[0])
		fmt.Printf("{%s, %s, %s, %s, %s},\n", cxx(r[0]), cxx(r[1]), cxx(r[2]), cxx(re.FindString(r[1])), cxx(re.ReplaceAllString(r[1], r[2])))
	}

	fmt.Println("// ---- json")
	berlin, _ := time.LoadLocation("Europe/Berlin")
	values := []any{
		map[string]any{"b": []any{1.0, nil, "x<y>&\u2028"}, "a": 0.00001, "c": 1e21, "d": -0.0, "e": true},
		instants[0],
		instants[0].In(berlin),
		"\xffa",
		[]any{},
		map[string]any{},
	}
	for _, v := range values {
		b, err := json.Marshal(v)
		if err != nil {
			panic(err)
		}
		fmt.Printf("%s,\n", cxx(string(b)))
	}

	fmt.Println("// ---- templates (Local is TZ): {text, want}")
	data := map[string]any{"T": instants[0], "Z": instants[4]}
	texts := []string{
		`{{.T}}|{{.T.Local}}|{{.T.UTC}}|{{.T.Unix}}|{{.Z.Unix}}`,
		`{{.T.Local.Format "02.01.2006 15:04 MST"}}|{{(.T.Local).Format "Jan _2"}}|{{"15:04" | .T.Format}}`,
		`{{$t := .T.Local}}{{$t.Format "Z07:00"}}|{{printf "%v|%s|%q" .T.Local .T.UTC .T}}`,
		`{{eq .T .T.UTC}} {{eq .T .T.Local}} {{eq .T.Local .T.Local}} {{if .Z}}set{{end}}`,
		`{{with .T.Local}}{{.Format "15:04"}}{{end}} {{range $i, $t := .L}}{{$t.Format "2"}}{{end}}`,
		`{{.T.Format}}`,
		`{{.T.Format 3}}`,
		`{{.T.Format "x" "y"}}`,
		`{{.T.Format .T}}`,
		`{{.T.Local "x"}}`,
		`{{.T.Format.Foo}}`,
		`{{.T.Offset}}`,
		`{{.M.Format}}`,
		`{{.M.x.Format "x"}}`,
		`{{.S.Format "x"}}`,
		`{{index .T 0}}`,
		`{{len .T}}`,
	}
	data["L"] = []any{instants[0], instants[1]}
	data["M"] = map[string]any{}
	data["S"] = "text"
	for _, text := range texts {
		var out strings.Builder
		tmpl, err := template.New("m").Option("missingkey=zero").Parse(text)
		if err == nil {
			err = tmpl.Execute(&out, data)
		}
		want := out.String()
		if err != nil {
			want = "ERROR: " + err.Error()
		}
		fmt.Printf("{%s, %s},\n", cxx(text), cxx(want))
	}
	os.Exit(0)
}
