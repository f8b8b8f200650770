// Differential oracle for the shell formatter's Bash parser: prints generated scripts with the
// parse verdict of an independent parser (mvdan.cc/sh/v3/syntax), one JSON object a line.
// Not part of the build; run.sh compares the verdicts with ours.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"bufio"
	"math/rand"
	"os"
	"strings"

	"mvdan.cc/sh/v3/syntax"
)

var seeds = []string{
	`mkdir -p "REPLACEABLE" >/dev/null && readlink -f "REPLACEABLE"`,
	`rm -rf "REPLACEABLE"`,
	`"REPLACEABLE" --output "REPLACEABLE" --skip-print-file-location --low-priority --stats`,
	`sudo -n REPLACEABLE --preflight`,
	`Powershell -EncodedCommand REPLACEABLE`,
	`cmd /q /c "mkdir REPLACEABLE && REPLACEABLE"`,
	`cmd /q /c Powershell -Command "$bytes = (Get-ItemProperty -Path 'REPLACEABLE').'REPLACEABLE'; Set-Content 'REPLACEABLE' -Value $bytes -Encoding Byte"`,
	`cmd /q /c Powershell -Command "Remove-Item -LiteralPath 'REPLACEABLE' -Force -Recurse; Remove-ItemProperty -Path 'REPLACEABLE' -Name 'REPLACEABLE','REPLACEABLE'";`,
	"if [ -d /tmp ]; then echo yes; elif true; then :; else echo no; fi",
	"while read -r line; do echo \"$line\"; done < /etc/hosts",
	"until false; do break; done",
	"for f in a b c; do echo $f; done",
	"for ((i=0; i<3; i++)); do echo $i; done",
	"select x in a b; do break; done",
	"case $1 in a|b) echo ab;; (c) echo c;& *) echo other;;& esac",
	"f() { local x=1; echo ${x:-def} ${#x} ${x/a/b} ${x:1:2} ${!x} ${x##*/}; }",
	"function g { declare -a arr=(1 2 [3]=4); export A=1 B; readonly C; }",
	"[[ -f /etc/hosts && $a == b* || ! -d x ]] && (( a = 1 + 2 * 3 ))",
	"let a=1 b++ 'c=2'",
	"time ls | grep x",
	"coproc cat; coproc NAME { cat; }",
	"echo $(ls) `date` $((1+2)) <(ls) >(cat) @(a|b) *.txt {a,b} {1..3}",
	"cat <<EOF\nhello $x\nEOF\ncat <<-'END'\n\tliteral $y\n\tEND",
	"echo 'single' \"double $x\" $'ansi\\n' $\"loc\" # comment",
	"a=1 b+=2 c[1]=3 env | tee -a log 2>&1 &> /dev/null",
	"x=(a b # c\n d)",
	"! true || false; a & b; { c; }",
	"echo a\\\nb",
}

var tokens = []string{
	`"`, `'`, "`", "(", ")", "$(", "$((", "))", "{", "}", "${", ";", ";;", "&&", "||", "|", "&",
	"\n", "#", "<<EOF", "EOF", "if", "then", "fi", "do", "done", "case", "esac", "[[", "]]",
	"\\", "$", "<", ">", " ", "in", "!", "=", "((", "[", "]", ",", "*", "?", "@(", "elif", "else",
	"function", "let", "time", "coproc", "=~", "-f", ":-", "/",
}

func mutate(r *rand.Rand, s string) string {
	n := 1 + r.Intn(3)
	for i := 0; i < n; i++ {
		pos := 0
		if len(s) > 0 {
			pos = r.Intn(len(s) + 1)
		}
		switch r.Intn(3) {
		case 0: // insert a token
			s = s[:pos] + tokens[r.Intn(len(tokens))] + s[pos:]
		case 1: // delete a few bytes
			end := pos + 1 + r.Intn(4)
			if end > len(s) {
				end = len(s)
			}
			s = s[:pos] + s[end:]
		case 2: // cut
			s = s[:pos]
		}
	}
	return s
}

func main() {
	count := flag.Int("n", 2000, "number of generated scripts")
	seed := flag.Int64("seed", 1, "random seed")
	files := flag.String("files", "", "a file listing real scripts to check as well, one path a line")
	flag.Parse()
	r := rand.New(rand.NewSource(*seed))
	enc := json.NewEncoder(os.Stdout)
	parser := syntax.NewParser(syntax.KeepComments(true), syntax.Variant(syntax.LangBash))
	emit := func(s string) {
		_, err := parser.Parse(strings.NewReader(strings.ReplaceAll(s, "%%", "%")), "template.sh")
		msg := ""
		if err != nil {
			msg = err.Error()
		}
		if e := enc.Encode(map[string]interface{}{"t": s, "ok": err == nil, "err": msg}); e != nil {
			fmt.Fprintln(os.Stderr, e)
			os.Exit(1)
		}
	}
	for _, s := range seeds {
		emit(s)
	}
	if *files != "" {
		list, err := os.Open(*files)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		sc := bufio.NewScanner(list)
		for sc.Scan() {
			data, err := os.ReadFile(sc.Text())
			// The driver takes the script as one argument, which Linux caps at 128 KiB.
			if err != nil || len(data) > 100<<10 {
				continue
			}
			// "%" is a verb to the formatter: doubled, the text formats to itself.
			emit(strings.ReplaceAll(string(data), "%", "%%"))
		}
		list.Close()
	}
	for i := 0; i < *count; i++ {
		s := mutate(r, seeds[r.Intn(len(seeds))])
		if strings.ContainsRune(s, '%') {
			continue
		}
		if strings.Contains(s, "REPLACEABLE") {
			// The formatter reads the placeholder as any text; keep the verdicts comparable.
			s = strings.ReplaceAll(s, "REPLACEABLE", "VALUE")
		}
		emit(s)
	}
}
