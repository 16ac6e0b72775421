(module
  (import "env" "now" (func (result i64)))
  (memory (export "memory") 1)
  (func (export "manifest") (result i64) (i64.const 0)))
