(component (import "t" (type $t (sub optional resource)))
  (type $l (list (option (own $t))))
  (import "f" (func optional (param "l" $l)))
  (import "[static]t.g" (func optional))
  (type $ft (func optional (param "l" $l)))
  (import "i" (instance optional
    (export "u" (type $u (sub resource)))
    (export "h" (func (result (own $u))))))
  (canon resource.drop $t (core func)))
