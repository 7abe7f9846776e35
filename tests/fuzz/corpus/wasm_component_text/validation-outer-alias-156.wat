(component $C (type (component
    (import "i" (instance $i
      (export "t" (type (sub resource)))
      (export "j" (instance))
    ))
    (alias export $i "t" (type $t))
    (alias export $i "j" (instance $j))
  ))
  (core type $FT (func (param i32) (result i32)))
  (type $T (record (field "x" u32)))
  (type (component
    (alias outer $C $FT (core type $ct))
    (alias outer $C $T (type $t))
  ))
)
