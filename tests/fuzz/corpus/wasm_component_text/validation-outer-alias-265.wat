(component $C (core type $FT (func (param i32) (result i32)))
  (core type $MT (module
    (alias outer $C $FT (type $a))
    (export "f" (func (type $a)))
  ))
  (core type $MT2 (module
    (alias outer $C $FT (type))
    (import "a" "b" (func (type 0)))
    (export "c" (func (type 0)))
  ))
)
