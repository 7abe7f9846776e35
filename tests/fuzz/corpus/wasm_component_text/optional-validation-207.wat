(component $C (import "i" (instance $i optional (export "t" (type (sub resource)))))
  (alias export $i "t" (type $t))
  (import "j" (instance optional
    (alias outer $C $t (type $t'))
    (export "g" (func (result (own $t')))))))
