// Package apiclient holds the records of the capture-agent link as the capture agent declares
// them: the query sample with its rule results and explain error.
package apiclient

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}
