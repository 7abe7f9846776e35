(component (import "i" (instance optional
      (export "t" (type $t (sub optional resource)))
      (export "f" (func (result (own $t)))))))
