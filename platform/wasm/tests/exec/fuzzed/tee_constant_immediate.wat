;; A local.tee of a constant whose value an i32.and then takes as an immediate: the constant
;; must still reach the local (it was taken back, leaving the local 0 and the access in bounds).
(module
  (memory 1)
  (func (export "load_through_teed_constant")
    (local i32)
    (drop (i64.load16_s offset=22 (i32.and (local.tee 0 (i32.const 0x7fffffff)) (local.get 0)))))
  (func (export "teed_constant_reaches_local") (result i32)
    (local i32)
    (drop (i32.add (local.tee 0 (i32.const 5)) (local.get 0)))
    (local.get 0)))
