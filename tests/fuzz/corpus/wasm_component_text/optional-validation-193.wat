(component $C (import "r" (type $r (sub resource)))
  (import "i" (instance $i optional
    (type $l (list u8))
    (export "l" (type (eq $l)))
    (alias outer $C $r (type $r'))
    (export "r" (type (eq $r')))))
  (alias export $i "l" (type $l))
  (alias export $i "r" (type $ir))
  (import "f" (func (param "l" $l) (param "r" (own $ir)))))
