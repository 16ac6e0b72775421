;; Asks for 1025 pages at the start, one over the limit.
(module
  (memory (export "memory") 1025)
  (func (export "manifest") (result i64) (i64.const 0)))
