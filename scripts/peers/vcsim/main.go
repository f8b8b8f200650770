// vcsim: a vCenter for tests, built on the vSphere simulator library that Debian packages.
// It serves a VPX inventory on 127.0.0.1 (an ephemeral port), writes DIR/env for the tests
// and runs until it is killed. Beyond the library it fills the performance manager's
// historical intervals, can set the about version and maxQueryMetrics, and answers the guest
// operations (programs, temporary files and folders, deletion, file transfers) against a
// sandbox folder on this machine; programs it starts run where the harness runs (inside a
// test's network namespace when started there).
package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"reflect"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

var (
	dir          = flag.String("dir", "", "folder for env, the password files and the guest sandbox")
	useTLS       = flag.Bool("tls", false, "serve https with a self-signed certificate")
	tlsMax       = flag.String("tls-max", "", "highest TLS version served: 1.0 or 1.1 (default: Go's)")
	hosts        = flag.Int("hosts", 1, "standalone hosts")
	clusterHosts = flag.Int("cluster-hosts", 3, "hosts in the one cluster")
	machines     = flag.Int("vms", 2, "VMs per host and per cluster")
	aboutVersion = flag.String("about-version", "", "the vCenter's about version (default 6.5.0)")
	intervals    = flag.String("intervals", "300,1800,7200,86400", "historical interval periods in seconds, comma-separated")
	maxQuery     = flag.String("max-query-metrics", "", "value of config.vpxd.stats.maxQueryMetrics (unset: absent)")
	faults       = flag.String("fault", "", "guest-method faults: Method=Fault[*count],... (Fault: a vSphere fault type or vix:CODE)")
	suspendVM    = flag.String("suspend", "", "VMs to suspend (names or reference values), comma-separated")
	anyGuest     = flag.Bool("guest-ops", false, "accept any guest user and password for guest operations")
	delays       = flag.String("delay", "", "SOAP methods answered late: Method=milliseconds,...")
)

// The guest login every VM accepts.
var guestUser = "kavet-guest"
var guestPassword string

func randomHex(n int) string {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		log.Fatal(err)
	}
	return hex.EncodeToString(b)
}

// injected holds the remaining faults per guest method.
type injected struct {
	mu    sync.Mutex
	fault map[string]string
	count map[string]int // <0: every call
}

var inject = injected{fault: map[string]string{}, count: map[string]int{}}

func parseFaults(spec string) {
	for _, item := range strings.Split(spec, ",") {
		if item == "" {
			continue
		}
		kv := strings.SplitN(item, "=", 2)
		if len(kv) != 2 {
			log.Fatalf("bad -fault item %q", item)
		}
		f, n := kv[1], -1
		if j := strings.LastIndex(f, "*"); j > 0 {
			c, err := strconv.Atoi(f[j+1:])
			if err != nil {
				log.Fatalf("bad -fault count in %q", item)
			}
			f, n = f[:j], c
		}
		inject.fault[kv[0]] = f
		inject.count[kv[0]] = n
	}
}

// take answers the injected fault of the method, if one is left.
func (in *injected) take(method string) *soap.Fault {
	in.mu.Lock()
	defer in.mu.Unlock()
	f, ok := in.fault[method]
	if !ok || in.count[method] == 0 {
		return nil
	}
	if in.count[method] > 0 {
		in.count[method]--
	}
	if strings.HasPrefix(f, "vix:") {
		return simulator.Fault(fmt.Sprintf("vix error codes = (%s, 0).", f[4:]), &types.SystemError{Reason: "vix error codes = (" + f[4:] + ", 0)."})
	}
	var mf types.BaseMethodFault
	switch f {
	case "InvalidState":
		mf = &types.InvalidState{}
	case "InvalidGuestLogin":
		mf = &types.InvalidGuestLogin{}
	case "InvalidArgument":
		mf = &types.InvalidArgument{}
	case "GuestOperationsUnavailable":
		mf = &types.GuestOperationsUnavailable{}
	case "GuestComponentsOutOfDate":
		mf = &types.GuestComponentsOutOfDate{}
	case "NoPermission":
		mf = &types.NoPermission{}
	case "FileNotFound":
		mf = &types.FileNotFound{}
	default:
		log.Fatalf("unknown fault %q", f)
	}
	return simulator.Fault("", mf)
}

// guestCheck is the common precondition of every guest operation: a powered-on VM and the
// guest login.
func guestCheck(method string, vmRef types.ManagedObjectReference, auth types.BaseGuestAuthentication) *soap.Fault {
	if f := inject.take(method); f != nil {
		return f
	}
	obj := simulator.Map.Get(vmRef)
	vm, ok := obj.(*simulator.VirtualMachine)
	if !ok {
		return simulator.Fault("", &types.ManagedObjectNotFound{Obj: vmRef})
	}
	if vm.Runtime.PowerState != types.VirtualMachinePowerStatePoweredOn {
		return simulator.Fault("", &types.InvalidPowerState{RequestedState: types.VirtualMachinePowerStatePoweredOn, ExistingState: vm.Runtime.PowerState})
	}
	creds, ok := auth.(*types.NamePasswordAuthentication)
	if !ok || (!*anyGuest && (creds.Username != guestUser || creds.Password != guestPassword)) {
		return simulator.Fault("", &types.InvalidGuestLogin{})
	}
	return nil
}

// The guest's file system is the sandbox: every guest path must lie inside it.
var sandbox string

func inSandbox(p string) (string, bool) {
	c := filepath.Clean(p)
	return c, c == sandbox || strings.HasPrefix(c, sandbox+string(os.PathSeparator))
}

func fileFault(p string) *soap.Fault {
	return simulator.Fault("", &types.FileNotFound{FileFault: types.FileFault{File: p}})
}

type process struct {
	info types.GuestProcessInfo
}

type processManager struct {
	simulator.GuestProcessManager
	mu    sync.Mutex
	next  int64
	procs map[int64]*process
}

func (m *processManager) StartProgramInGuest(req *types.StartProgramInGuest) soap.HasFault {
	body := new(methods.StartProgramInGuestBody)
	if f := guestCheck("StartProgramInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	spec := req.Spec.GetGuestProgramSpec()
	// The guest's tools hand the command line to a shell, so redirections in the arguments work.
	cmd := exec.Command("/bin/sh", "-c", spec.ProgramPath+" "+spec.Arguments)
	cmd.Dir = sandbox
	if spec.WorkingDirectory != "" {
		cmd.Dir = spec.WorkingDirectory
	}
	cmd.Env = append(os.Environ(), spec.EnvVariables...)
	if err := cmd.Start(); err != nil {
		body.Fault_ = simulator.Fault(err.Error(), &types.SystemError{Reason: err.Error()})
		return body
	}
	m.mu.Lock()
	m.next++
	pid := m.next
	p := &process{info: types.GuestProcessInfo{Name: spec.ProgramPath, Pid: pid, Owner: guestUser,
		CmdLine: spec.ProgramPath + " " + spec.Arguments, StartTime: time.Now()}}
	m.procs[pid] = p
	m.mu.Unlock()
	go func() {
		err := cmd.Wait()
		code := 0
		if err != nil {
			code = 1
			if ee, ok := err.(*exec.ExitError); ok {
				code = ee.ExitCode()
			}
		}
		now := time.Now()
		m.mu.Lock()
		p.info.EndTime = &now
		p.info.ExitCode = int32(code)
		m.mu.Unlock()
	}()
	body.Res = &types.StartProgramInGuestResponse{Returnval: pid}
	return body
}

func (m *processManager) ListProcessesInGuest(req *types.ListProcessesInGuest) soap.HasFault {
	body := new(methods.ListProcessesInGuestBody)
	if f := guestCheck("ListProcessesInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	res := &types.ListProcessesInGuestResponse{}
	m.mu.Lock()
	for _, pid := range req.Pids {
		if p, ok := m.procs[pid]; ok {
			res.Returnval = append(res.Returnval, p.info)
		}
	}
	if len(req.Pids) == 0 {
		for _, p := range m.procs {
			res.Returnval = append(res.Returnval, p.info)
		}
	}
	m.mu.Unlock()
	body.Res = res
	return body
}

type fileManager struct {
	simulator.GuestFileManager
	transferBase string // scheme://host:port of this server
}

func (m *fileManager) tempName(dirPath, prefix, suffix string) (string, *soap.Fault) {
	parent := filepath.Join(sandbox, "tmp")
	if dirPath != "" {
		p, ok := inSandbox(dirPath)
		if !ok {
			return "", fileFault(dirPath)
		}
		parent = p
	}
	return filepath.Join(parent, prefix+randomHex(6)+suffix), nil
}

func (m *fileManager) CreateTemporaryFileInGuest(req *types.CreateTemporaryFileInGuest) soap.HasFault {
	body := new(methods.CreateTemporaryFileInGuestBody)
	if f := guestCheck("CreateTemporaryFileInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, f := m.tempName(req.DirectoryPath, req.Prefix, req.Suffix)
	if f == nil {
		if err := os.WriteFile(p, nil, 0o600); err != nil {
			f = fileFault(p)
		}
	}
	if f != nil {
		body.Fault_ = f
		return body
	}
	body.Res = &types.CreateTemporaryFileInGuestResponse{Returnval: p}
	return body
}

func (m *fileManager) CreateTemporaryDirectoryInGuest(req *types.CreateTemporaryDirectoryInGuest) soap.HasFault {
	body := new(methods.CreateTemporaryDirectoryInGuestBody)
	if f := guestCheck("CreateTemporaryDirectoryInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, f := m.tempName(req.DirectoryPath, req.Prefix, req.Suffix)
	if f == nil {
		if err := os.Mkdir(p, 0o700); err != nil {
			f = fileFault(p)
		}
	}
	if f != nil {
		body.Fault_ = f
		return body
	}
	body.Res = &types.CreateTemporaryDirectoryInGuestResponse{Returnval: p}
	return body
}

func (m *fileManager) DeleteFileInGuest(req *types.DeleteFileInGuest) soap.HasFault {
	body := new(methods.DeleteFileInGuestBody)
	if f := guestCheck("DeleteFileInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, ok := inSandbox(req.FilePath)
	if st, err := os.Lstat(p); !ok || err != nil || st.IsDir() || os.Remove(p) != nil {
		body.Fault_ = fileFault(req.FilePath)
		return body
	}
	body.Res = &types.DeleteFileInGuestResponse{}
	return body
}

func (m *fileManager) DeleteDirectoryInGuest(req *types.DeleteDirectoryInGuest) soap.HasFault {
	body := new(methods.DeleteDirectoryInGuestBody)
	if f := guestCheck("DeleteDirectoryInGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, ok := inSandbox(req.DirectoryPath)
	var err error
	if !ok || p == sandbox {
		err = os.ErrPermission
	} else if req.Recursive {
		if _, err = os.Lstat(p); err == nil {
			err = os.RemoveAll(p)
		}
	} else {
		err = os.Remove(p)
	}
	if err != nil {
		body.Fault_ = fileFault(req.DirectoryPath)
		return body
	}
	body.Res = &types.DeleteDirectoryInGuestResponse{}
	return body
}

// Transfer addresses carry a one-time token that names the path and the direction.
var transfers = struct {
	sync.Mutex
	m map[string]transfer
}{m: map[string]transfer{}}

type transfer struct {
	path      string
	upload    bool
	overwrite bool
}

func (m *fileManager) transferURL(t transfer) string {
	tok := randomHex(16)
	transfers.Lock()
	transfers.m[tok] = t
	transfers.Unlock()
	return m.transferBase + "/kavet-guest-file?token=" + tok
}

func (m *fileManager) InitiateFileTransferToGuest(req *types.InitiateFileTransferToGuest) soap.HasFault {
	body := new(methods.InitiateFileTransferToGuestBody)
	if f := guestCheck("InitiateFileTransferToGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, ok := inSandbox(req.GuestFilePath)
	if !ok {
		body.Fault_ = fileFault(req.GuestFilePath)
		return body
	}
	if _, err := os.Stat(p); err == nil && !req.Overwrite {
		body.Fault_ = simulator.Fault("", &types.FileAlreadyExists{FileFault: types.FileFault{File: p}})
		return body
	}
	body.Res = &types.InitiateFileTransferToGuestResponse{Returnval: m.transferURL(transfer{p, true, req.Overwrite})}
	return body
}

func (m *fileManager) InitiateFileTransferFromGuest(req *types.InitiateFileTransferFromGuest) soap.HasFault {
	body := new(methods.InitiateFileTransferFromGuestBody)
	if f := guestCheck("InitiateFileTransferFromGuest", req.Vm, req.Auth); f != nil {
		body.Fault_ = f
		return body
	}
	p, ok := inSandbox(req.GuestFilePath)
	st, err := os.Stat(p)
	if !ok || err != nil || st.IsDir() {
		body.Fault_ = fileFault(req.GuestFilePath)
		return body
	}
	body.Res = &types.InitiateFileTransferFromGuestResponse{Returnval: types.FileTransferInformation{
		Attributes: &types.GuestFileAttributes{ModificationTime: timePtr(st.ModTime())},
		Size:       st.Size(),
		Url:        m.transferURL(transfer{path: p}),
	}}
	return body
}

// selfSignedCertificate makes a fresh ECDSA P-256 certificate for 127.0.0.1 and localhost, its
// own issuer, so clients that verify see an unknown authority.
func selfSignedCertificate() (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	tmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "vcsim.velmora.test"},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		BasicConstraintsValid: true,
		IsCA:                  true,
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

func timePtr(t time.Time) *time.Time { return &t }

func serveTransfer(w http.ResponseWriter, r *http.Request) {
	tok := r.URL.Query().Get("token")
	transfers.Lock()
	t, ok := transfers.m[tok]
	delete(transfers.m, tok)
	transfers.Unlock()
	switch {
	case !ok:
		http.Error(w, "unknown transfer", http.StatusNotFound)
	case t.upload && r.Method == http.MethodPut:
		flags := os.O_WRONLY | os.O_CREATE | os.O_TRUNC
		if !t.overwrite {
			flags |= os.O_EXCL
		}
		f, err := os.OpenFile(t.path, flags, 0o600)
		if err == nil {
			_, err = io.Copy(f, r.Body)
			if cerr := f.Close(); err == nil {
				err = cerr
			}
		}
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
		}
	case !t.upload && r.Method == http.MethodGet:
		http.ServeFile(w, r, t.path)
	default:
		http.Error(w, "wrong method", http.StatusMethodNotAllowed)
	}
}

// delayed holds back the SOAP calls of the -delay methods before the simulator sees them, so a
// test can end its request while such a call is under way.
func delayed(next http.Handler, spec string) http.Handler {
	type delay struct {
		method *regexp.Regexp
		d      time.Duration
	}
	var list []delay
	for _, item := range strings.Split(spec, ",") {
		if item == "" {
			continue
		}
		kv := strings.SplitN(item, "=", 2)
		ms, err := strconv.Atoi(kv[len(kv)-1])
		if len(kv) != 2 || err != nil {
			log.Fatalf("bad -delay item %q", item)
		}
		list = append(list, delay{regexp.MustCompile(`<(\w+:)?` + regexp.QuoteMeta(kv[0]) + `[\s>]`), time.Duration(ms) * time.Millisecond})
	}
	if len(list) == 0 {
		return next
	}
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if r.Method == http.MethodPost {
			body, err := io.ReadAll(r.Body)
			if err != nil {
				http.Error(w, err.Error(), http.StatusBadRequest)
				return
			}
			r.Body = io.NopCloser(bytes.NewReader(body))
			for _, d := range list {
				if d.method.Match(body) {
					time.Sleep(d.d)
				}
			}
		}
		next.ServeHTTP(w, r)
	})
}

// The number of open vSphere sessions, for tests that check every login is given back. The
// library keeps them in an unexported map; its length is read without the library's lock.
func serveSessions(w http.ResponseWriter, _ *http.Request) {
	sm := simulator.Map.SessionManager()
	n := reflect.ValueOf(sm).Elem().FieldByName("sessions").Len()
	fmt.Fprintf(w, "%d\n", n)
}

func main() {
	flag.Parse()
	if *dir == "" {
		log.Fatal("-dir is required")
	}
	abs, err := filepath.Abs(*dir)
	if err != nil {
		log.Fatal(err)
	}
	*dir = abs
	sandbox = filepath.Join(*dir, "guest")
	if err := os.MkdirAll(filepath.Join(sandbox, "tmp"), 0o700); err != nil {
		log.Fatal(err)
	}
	parseFaults(*faults)

	model := simulator.VPX()
	model.Host = *hosts
	model.ClusterHost = *clusterHosts
	if *clusterHosts == 0 {
		model.Cluster = 0
	}
	model.Machine = *machines
	if *aboutVersion != "" {
		model.ServiceContent.About.Version = *aboutVersion
	}
	if err := model.Create(); err != nil {
		log.Fatal(err)
	}
	defer model.Remove()

	password := randomHex(12)
	guestPassword = randomHex(12)
	user := "administrator@vsphere.velmora"
	model.Service.Listen = &url.URL{Host: "127.0.0.1:0", User: url.UserPassword(user, password)}
	if *useTLS {
		cert, err := selfSignedCertificate()
		if err != nil {
			log.Fatal(err)
		}
		// The library's built-in test certificate has a key that OpenSSL refuses as too weak.
		model.Service.TLS = &tls.Config{Certificates: []tls.Certificate{cert}}
		switch *tlsMax {
		case "":
		case "1.0":
			model.Service.TLS.MaxVersion = tls.VersionTLS10
		case "1.1":
			model.Service.TLS.MaxVersion = tls.VersionTLS11
		default:
			log.Fatalf("bad -tls-max %q", *tlsMax)
		}
	}
	model.Service.HandleFunc("/kavet-guest-file", serveTransfer)
	model.Service.HandleFunc("/kavet-sessions", serveSessions)

	content := simulator.Map.Get(types.ManagedObjectReference{Type: "ServiceInstance", Value: "ServiceInstance"}).(*simulator.ServiceInstance).Content
	pm := simulator.Map.Get(*content.PerfManager).(*simulator.PerformanceManager)
	pm.HistoricalInterval = nil
	for i, s := range strings.Split(*intervals, ",") {
		if s == "" {
			continue
		}
		n, err := strconv.Atoi(s)
		if err != nil {
			log.Fatalf("bad -intervals item %q", s)
		}
		pm.HistoricalInterval = append(pm.HistoricalInterval, types.PerfInterval{
			Key: int32(i + 1), SamplingPeriod: int32(n), Name: fmt.Sprintf("Interval %d", n),
			Length: int32(n) * 288, Level: 1, Enabled: true})
	}
	if *maxQuery != "" {
		om := simulator.Map.OptionManager()
		om.Setting = append(om.Setting, &types.OptionValue{Key: "config.vpxd.stats.maxQueryMetrics", Value: *maxQuery})
	}
	for _, id := range strings.Split(*suspendVM, ",") {
		if id == "" {
			continue
		}
		var vm *simulator.VirtualMachine
		for _, e := range simulator.Map.All("VirtualMachine") {
			if v := e.(*simulator.VirtualMachine); v.Name == id || v.Self.Value == id {
				vm = v
			}
		}
		if vm == nil {
			log.Fatalf("no VM %q", id)
		}
		vm.Runtime.PowerState = types.VirtualMachinePowerStateSuspended
		vm.Summary.Runtime.PowerState = types.VirtualMachinePowerStateSuspended
	}

	s := model.Service.NewServer()
	defer s.Close()
	// No request has arrived yet: the server reads its handler per request.
	s.Config.Handler = delayed(s.Config.Handler, *delays)

	gom := content.GuestOperationsManager
	gm := simulator.Map.Get(*gom).(*simulator.GuestOperationsManager)
	pmgr := &processManager{procs: map[int64]*process{}}
	pmgr.Self = *gm.ProcessManager
	simulator.Map.Put(pmgr)
	fmgr := &fileManager{transferBase: s.URL.Scheme + "://" + s.URL.Host}
	fmgr.Self = *gm.FileManager
	simulator.Map.Put(fmgr)

	vms := len(simulator.Map.All("VirtualMachine"))
	pwFile := filepath.Join(*dir, "password")
	guestPwFile := filepath.Join(*dir, "guest-password")
	caFile := ""
	if err := os.WriteFile(pwFile, []byte(password), 0o600); err != nil {
		log.Fatal(err)
	}
	if err := os.WriteFile(guestPwFile, []byte(guestPassword), 0o600); err != nil {
		log.Fatal(err)
	}
	if *useTLS {
		caFile = filepath.Join(*dir, "ca.pem")
		pemText := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: s.Certificate().Raw})
		if err := os.WriteFile(caFile, pemText, 0o644); err != nil {
			log.Fatal(err)
		}
	}
	// The address carries no login: the tests read the password from its file.
	vcURL := *s.URL
	vcURL.User = nil
	env := fmt.Sprintf("PEER_VC_URL=%s\nPEER_VC_HOST=%s\nPEER_VC_USER=%s\nPEER_VC_PASSWORD_FILE=%s\n"+
		"PEER_VC_VMS=%d\nPEER_VC_CA_FILE=%s\nPEER_VC_GUEST_USER=%s\nPEER_VC_GUEST_PASSWORD_FILE=%s\n"+
		"PEER_VC_SANDBOX=%s\nPEER_VC_SESSIONS_URL=%s\nPEER_VC_PID=%d\n",
		vcURL.String(), s.URL.Host, user, pwFile, vms, caFile, guestUser, guestPwFile, sandbox,
		s.URL.Scheme+"://"+s.URL.Host+"/kavet-sessions", os.Getpid())
	tmp := filepath.Join(*dir, "env.tmp")
	if err := os.WriteFile(tmp, []byte(env), 0o644); err != nil {
		log.Fatal(err)
	}
	if err := os.Rename(tmp, filepath.Join(*dir, "env")); err != nil {
		log.Fatal(err)
	}

	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGINT, syscall.SIGTERM)
	<-sig
}
