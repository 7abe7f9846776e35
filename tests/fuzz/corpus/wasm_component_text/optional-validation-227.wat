(component $C (import "i" (instance $i optional (export "t" (type (sub resource)))))
  (alias export $i "t" (type $t))
  (type $l (list (own $t)))
  (import "j" (instance optional
    (alias outer $C $l (type $l'))
    (export "g" (func (param "l" $l')))
    (export "k" (instance
      (alias outer $C $t (type $t'))
      (export "h" (func (result (own $t'))))))))
  (import "m" (instance
    (export "n" (instance optional
      (alias outer $C $t (type $t'))
      (export "h" (func (result (own $t')))))))))
